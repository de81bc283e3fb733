"""rar_writer.py: RAR archives written byte by byte for the tests, as RAR
3.x and 4.x (the block format of RAR 1.5 to 4) and RAR 5 lay them out, from
the format descriptions RARLAB publishes (technote.txt, and the RAR 5.0
archive format page). No RAR writer is packaged for Debian: members are
stored (method 0x30, or RAR 5's method 0) unless their packed bytes are
given as they are, so that a header field (the version needed, the method,
the dictionary, the solid flag) can say whatever a test needs."""
import struct
import zlib

SIGNATURE4 = b"Rar!\x1a\x07\x00"
SIGNATURE5 = b"Rar!\x1a\x07\x01\x00"

# RAR 4 file header flags.
SOLID = 0x0010
DIRECTORY = 0x00E0
UNICODE = 0x0200
LONG_BLOCK = 0x8000


def block4(kind, flags, body, data=b""):
    """One RAR 4 block: its CRC (the low 16 bits of the CRC-32 of what
    follows it), type, flags, size, then `body`; `data` after the header."""
    header = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(header) & 0xFFFF) + header + data


def unicode_name(name):
    """The name field of a RAR 4 header whose name is not ASCII: a byte
    form, a zero, then the UTF-16 form as RAR encodes it (the high byte
    once, then flag bits for each character: 0 low byte alone, 1 low byte
    with the high byte given once, 2 both bytes). Each character is written
    in the form its value takes."""
    units = name.encode("utf-16-le")
    characters = [struct.unpack("<H", units[i:i + 2])[0] for i in range(0, len(units), 2)]
    high = next((c >> 8 for c in characters if c >> 8), 0)
    plain = name.encode("ascii", "replace")
    out = bytearray([high])
    for start in range(0, len(characters), 4):
        group = characters[start:start + 4]
        flags, body = 0, bytearray()
        for i, c in enumerate(group):
            if c >> 8 == 0:
                kind, encoded = 0, bytes([c])
            elif c >> 8 == high:
                kind, encoded = 1, bytes([c & 0xFF])
            else:
                kind, encoded = 2, bytes([c & 0xFF, c >> 8])
            flags |= kind << (6 - 2 * i)
            body += encoded
        out.append(flags)
        out += body
    return plain + b"\0" + bytes(out)


def rar4(members, solid_archive=False, end=True):
    """A RAR 4 archive of `members`: dicts with `name` (str, "/" between
    names, stored as "\\"), and `data` (bytes) or `directory`; optional
    `packed` (the packed bytes as they are), `version` (needed to extract,
    29 for RAR 2.9), `method` (0x30 stored ... 0x35), `flags` (more file
    header flags: SOLID, a dictionary size), `name_form` ("unicode" for the
    encoded UTF-16 form, "utf8" for UTF-8 with the unicode flag, "ascii"),
    `size` (the unpacked size the header says), `crc` (the same for its CRC)."""
    out = bytearray(SIGNATURE4)
    out += block4(0x73, 0x0008 if solid_archive else 0, bytes(6))
    for member in members:
        name = member["name"].replace("/", "\\")
        form = member.get("name_form", "ascii" if name.isascii() else "unicode")
        flags = LONG_BLOCK | member.get("flags", 0)
        if form == "unicode":
            stored_name = unicode_name(name)
            flags |= UNICODE
        elif form == "utf8":
            stored_name = name.encode()
            flags |= UNICODE
        else:
            stored_name = name.encode("latin-1")
        if member.get("directory"):
            data, attributes = b"", 0x10
            flags |= DIRECTORY
        else:
            data, attributes = member["data"], 0x20
        packed = member.get("packed", data)
        body = struct.pack("<IIBIIBBHI", len(packed), member.get("size", len(data)), 0,
                           member.get("crc", zlib.crc32(data)), 0x5A210000,
                           member.get("version", 29), member.get("method", 0x30),
                           len(stored_name), attributes) + stored_name
        out += block4(0x74, flags, body, packed)
    if end:
        out += block4(0x7B, 0x4000, b"")
    return bytes(out)


def vint(value):
    """RAR 5's variable-length integer: seven bits a byte, low bits first."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def block5(kind, flags, body, data=None):
    """One RAR 5 block: the CRC-32 of what follows it, the header's size,
    type and flags, `body`; the data size when there is data (as RAR writes
    it for every file, a directory's 0 included)."""
    fields = vint(kind) + vint(flags | (0x0002 if data is not None else 0))
    if data is not None:
        fields += vint(len(data))
    fields += body
    header = vint(len(fields)) + fields
    return struct.pack("<I", zlib.crc32(header)) + header + (data or b"")


def rar5(members, end=True):
    """A RAR 5 archive of `members` (as rar4's: `name`, `data` or
    `directory`, `packed`, `solid`, `method` 0 to 5, `dictionary` the power
    of two over 128 KiB, `size`)."""
    out = bytearray(SIGNATURE5)
    out += block5(1, 0, vint(0))
    for member in members:
        directory = member.get("directory", False)
        data = b"" if directory else member["data"]
        packed = member.get("packed", data)
        compression = (member.get("method", 0) << 7 | member.get("dictionary", 0) << 10
                       | (0x40 if member.get("solid") else 0))
        name = member["name"].encode()
        body = (vint(0x01 if directory else 0x04) + vint(member.get("size", len(data)))
                + vint(0x10 if directory else 0x20)
                + (b"" if directory else struct.pack("<I", zlib.crc32(data)))
                + vint(compression) + vint(0) + vint(len(name)) + name)
        out += block5(2, 0, body, packed)
    if end:
        out += block5(5, 0, vint(0))
    return bytes(out)
