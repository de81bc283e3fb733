"""cd_images.py: CD images written from an ISO 9660 image, as CD-burning and
ripping programs lay them out: raw sectors (MODE1/2352, MODE2/2352 form 1,
2448 with subchannels, MODE2/2336), audio tracks after the data track, and
Nero's NRG with its chunk table and footer."""
import struct

SYNC = b"\x00" + b"\xff" * 10 + b"\x00"
USER = 2048
PREGAP = 150  # the two seconds before the first track: its sector 0 is 00:02:00


def _edc_table():
    table = []
    for i in range(256):
        value = i
        for _ in range(8):
            value = (value >> 1) ^ (0xD8018001 if value & 1 else 0)
        table.append(value)
    return table


EDC_TABLE = _edc_table()


def edc(data):
    """The error detection code of a sector's bytes (CD-ROM's CRC)."""
    value = 0
    for byte in data:
        value = EDC_TABLE[(value ^ byte) & 0xFF] ^ (value >> 8)
    return struct.pack("<I", value)


def bcd(value):
    return (value // 10) << 4 | value % 10


def address(sector):
    """The minute, second and frame of a sector, counted from the disc's start."""
    frames = sector + PREGAP
    return bytes([bcd(frames // (60 * 75)), bcd(frames // 75 % 60), bcd(frames % 75)])


def sectors_of(iso):
    """The ISO image's 2048-byte sectors, the last one padded with zeros."""
    if len(iso) % USER:
        iso += bytes(USER - len(iso) % USER)
    return [iso[i:i + USER] for i in range(0, len(iso), USER)]


def raw_sector(number, data, mode):
    """One 2352-byte sector: sync, address, mode, then MODE1's user data,
    EDC and zeros where the error correction codes go, or MODE2 form 1's
    subheader (given twice), user data, EDC and zeros."""
    header = SYNC + address(number) + bytes([mode])
    if mode == 1:
        body = data + edc(header + data) + bytes(8) + bytes(276)
    else:
        subheader = bytes([0, 0, 0x08, 0]) * 2
        body = subheader + data + edc(subheader + data) + bytes(276)
    return header + body


def subchannels(number):
    """96 bytes of subchannels: P set in the pregap only, Q's position."""
    q = bytes([0x41, 1, 1]) + address(number) + bytes([0]) + address(number) + bytes(2)
    return bytes(12) + q + bytes(72)


def raw(iso, mode=1, with_subchannels=False):
    """The image as raw sectors: 2352 bytes each, or 2448 with subchannels."""
    out = []
    for number, data in enumerate(sectors_of(iso)):
        sector = raw_sector(number, data, mode)
        out.append(sector + subchannels(number) if with_subchannels else sector)
    return b"".join(out)


def mode2_only(iso):
    """MODE2/2336: each sector's subheader, user data, EDC and ECC, no sync."""
    out = []
    for data in sectors_of(iso):
        subheader = bytes([0, 0, 0x08, 0]) * 2
        out.append(subheader + data + edc(subheader + data) + bytes(276))
    return b"".join(out)


def audio(count, seed=1):
    """`count` audio sectors: 2352 bytes of samples, no sync pattern."""
    out = bytearray()
    value = seed
    for _ in range(count * 2352 // 4):
        value = (value * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<hh", (value >> 8) % 20000 - 10000, (value >> 12) % 20000 - 10000)
    return bytes(out)


def nrg(track, sector_size, mode_code, old=False, pregap=0):
    """A Nero image of one track (`track`, already laid in sectors of
    `sector_size` bytes), after `pregap` sectors of zeros: the sectors, a
    CUE chunk, the disc-at-once chunk, the end chunk and the footer ("NER5"
    with 64-bit offsets, or "NERO" with 32-bit ones when `old`)."""
    index0 = 0
    index1 = pregap * sector_size
    end = index1 + len(track)
    data = bytes(index1) + track
    wide = not old
    number = 8 if wide else 4
    cue = struct.pack(">BBBBi", 0x41, 0, 0, 0, -150) + struct.pack(">BBBBi", 0x41, 1, 0, 0, 0) \
        + struct.pack(">BBBBi", 0x41, 1, 1, 0, pregap) + struct.pack(">BBBBi", 0x41, 0xAA, 1, 0, end // sector_size)
    track_entry = (b"\0" * 12 + struct.pack(">HHH", sector_size, mode_code, 1)
                   + (struct.pack(">QQQ", index0, index1, end) if wide
                      else struct.pack(">III", index0, index1, end)))
    dao_body = b"\0" * 14 + bytes([0x20, 0]) + bytes([1, 1]) + track_entry
    dao = struct.pack(">I", 8 + len(dao_body) + 4) + dao_body
    chunks = ((b"CUEX" if wide else b"CUES") + struct.pack(">I", len(cue)) + cue
              + (b"DAOX" if wide else b"DAOI") + struct.pack(">I", len(dao)) + dao
              + b"END!" + struct.pack(">I", 0))
    table = len(data)
    footer = b"NER5" + struct.pack(">Q", table) if wide else b"NERO" + struct.pack(">I", table)
    return data + chunks + footer
