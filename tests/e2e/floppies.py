"""floppies.py: floppy preservation images written by the tests from the
formats' published descriptions (ImageDisk's IMD.TXT, the Teledisk notes
and the LZSS-Huffman coder they name, CopyQM's description), from a raw
floppy image, with chosen sectors made unreadable, read with an error or
left out; and dsktrans (libdsk), which reads and writes them all, as the
reference they are checked against."""
import os
import struct
import subprocess

# What each damaged sector is made: IMD and Teledisk say each in their own way.
UNREADABLE, DATA_ERROR, LEFT_OUT, CORRUPT = "illisible", "erreur", "omis", "corrompu"


def geometry(raw):
    """(cylinders, heads, sectors a track, sector size) from the boot sector."""
    size, = struct.unpack_from("<H", raw, 11)
    spt, heads = struct.unpack_from("<HH", raw, 24)
    total, = struct.unpack_from("<H", raw, 19)
    total = total or struct.unpack_from("<I", raw, 32)[0]
    return -(-total // (spt * heads)), heads, spt, size


def tracks(raw):
    """(cylinder, head, [(sector ID, bytes)]) in the raw image's order."""
    cylinders, heads, spt, size = geometry(raw)
    for c in range(cylinders):
        for h in range(heads):
            base = ((c * heads + h) * spt) * size
            yield c, h, [(s + 1, raw[base + s * size:base + (s + 1) * size]) for s in range(spt)]


# ---- ImageDisk ---------------------------------------------------------------

def imd(raw, damaged=None, interleave=False, maps=False, comment=b"BRASQUEL test floppy"):
    """An IMD file of `raw`: uniform sectors compressed, the IDs in an
    interleaved order when asked, cylinder and head maps written when asked;
    `damaged` maps (cylinder, head, ID) to what the sector is made."""
    damaged = damaged or {}
    out = bytearray(b"IMD 1.18: 01/01/2027 00:00:00\r\n" + comment + b"\x1a")
    for c, h, sectors in tracks(raw):
        if interleave:
            sectors = sectors[::2] + sectors[1::2]
        size_code = (len(sectors[0][1]) // 128).bit_length() - 1
        out += bytes([3, c, h | (0xC0 if maps else 0), len(sectors), size_code])
        out += bytes(s for s, _ in sectors)
        if maps:
            out += bytes([c]) * len(sectors) + bytes([h]) * len(sectors)
        for s, data in sectors:
            kind = damaged.get((c, h, s))
            uniform = data == data[:1] * len(data)
            if kind == UNREADABLE:
                out.append(0)
            elif kind == DATA_ERROR:
                out += bytes([6, data[0]]) if uniform else b"\x05" + data
            elif uniform:
                out += bytes([2, data[0]])
            else:
                out += b"\x01" + data
    return bytes(out)


# ---- Teledisk ----------------------------------------------------------------

def _crc16_table():
    table = []
    for i in range(256):
        crc = i << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0xA097) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
        table.append(crc)
    return table


CRC16_TABLE = _crc16_table()


def crc16(data, crc=0):
    """Teledisk's CRC: polynomial A097, preset 0."""
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ CRC16_TABLE[(crc >> 8) ^ byte]
    return crc


def run_length(data):
    """Teledisk's encoding 2: runs of a repeated 2-byte pattern, and
    literal stretches between them."""
    out, literal, i = bytearray(), bytearray(), 0

    def flush():
        while literal:
            piece = literal[:255]
            del literal[:255]
            out.extend(bytes([0, len(piece)]) + piece)

    while i < len(data):
        pattern, count = data[i:i + 2], 1
        while count < 255 and data[i + 2 * count:i + 2 * count + 2] == pattern and len(pattern) == 2:
            count += 1
        if count >= 3:
            flush()
            out += bytes([1, count]) + pattern
            i += 2 * count
        else:
            literal += data[i:i + 1]
            i += 1
    flush()
    return bytes(out)


def sector_block(data):
    """The smallest of the three encodings: (encoding, block)."""
    if data == data[:2] * (len(data) // 2):
        return 1, struct.pack("<H", len(data) // 2) + data[:2]
    coded = run_length(data)
    return (2, coded) if len(coded) < len(data) else (0, data)


def teledisk(raw, damaged=None, advanced=False, comment=None, dos_allocation=False,
             track_offsets=None):
    """A TD0 file of `raw` (compressed with LZSS-Huffman when `advanced`):
    `damaged` maps (cylinder, head, ID) to what the sector is made; sectors
    LEFT_OUT are those a DOS-allocation copy skips. Each track's offset in
    the file (uncompressed) is appended to `track_offsets` when given."""
    damaged = damaged or {}
    cylinders, heads, _, _ = geometry(raw)
    stepping = 0x80 if comment is not None else 0
    header = bytearray(b"td" if advanced else b"TD")
    header += bytes([0, 0x2A, 0x15, 2, 4, stepping, 1 if dos_allocation else 0, heads])
    header += struct.pack("<H", crc16(header))
    body = bytearray()
    if comment is not None:
        fields = struct.pack("<H6B", len(comment), 127, 0, 1, 0, 0, 0)
        body += struct.pack("<H", crc16(comment, crc16(fields))) + fields + comment
    for c, h, sectors in tracks(raw):
        if track_offsets is not None:
            track_offsets.append(len(header) + len(body))
        head = bytes([len(sectors), c, h])
        body += head + bytes([crc16(head) & 0xFF])
        for s, data in sectors:
            kind = damaged.get((c, h, s))
            size_code = (len(data) // 128).bit_length() - 1
            crc = crc16(data) & 0xFF
            if kind in (UNREADABLE, LEFT_OUT):
                body += bytes([c, h, s, size_code, 0x20 if kind == UNREADABLE else 0x10, 0])
                continue
            flags = 0x02 if kind == DATA_ERROR else 0
            if kind == CORRUPT:
                crc ^= 0x55
            encoding, block = sector_block(data)
            body += bytes([c, h, s, size_code, flags, crc])
            body += struct.pack("<HB", len(block) + 1, encoding) + block
    body.append(0xFF)
    return bytes(header) + (lzss_huffman(bytes(body)) if advanced else bytes(body))


class AdaptiveTree:
    """LZSS-Huffman's adaptive tree of 314 symbols, as its decoder keeps it."""
    SYMBOLS = 314
    NODES = 2 * SYMBOLS - 1
    ROOT = NODES - 1

    def __init__(self):
        n, t = self.SYMBOLS, self.NODES
        self.weight = [0] * (t + 1)
        self.child = [0] * t
        self.parent = [0] * (t + n)
        for i in range(n):
            self.weight[i], self.child[i], self.parent[i + t] = 1, i + t, i
        i, j = 0, n
        while j <= self.ROOT:
            self.weight[j] = self.weight[i] + self.weight[i + 1]
            self.child[j] = i
            self.parent[i] = self.parent[i + 1] = j
            i, j = i + 2, j + 1
        self.weight[t] = 0xFFFF

    def code(self, symbol):
        """The symbol's bits from the root, as a list."""
        bits, node = [], self.parent[symbol + self.NODES]
        while node != self.ROOT:
            bits.append(node & 1)
            node = self.parent[node]
        return bits[::-1]

    def rebuild(self):
        t, w, ch = self.NODES, self.weight, self.child
        j = 0
        for i in range(t):
            if ch[i] >= t:
                w[j], ch[j] = (w[i] + 1) // 2, ch[i]
                j += 1
        i, j = 0, self.SYMBOLS
        while j < t:
            total = w[i] + w[i + 1]
            k = j
            while k > 0 and total < w[k - 1]:
                k -= 1
            w[k + 1:j + 1], ch[k + 1:j + 1] = w[k:j], ch[k:j]
            w[k], ch[k] = total, i
            i, j = i + 2, j + 1
        for i in range(t):
            k = ch[i]
            self.parent[k] = i
            if k < t:
                self.parent[k + 1] = i

    def update(self, symbol):
        w, ch, pa, t = self.weight, self.child, self.parent, self.NODES
        if w[self.ROOT] == 0x8000:
            self.rebuild()
        node = pa[symbol + t]
        while True:
            w[node] += 1
            grown, past = w[node], node + 1
            if grown > w[past]:
                while grown > w[past + 1]:
                    past += 1
                w[node], w[past] = w[past], grown
                mine, theirs = ch[node], ch[past]
                pa[mine] = past
                if mine < t:
                    pa[mine + 1] = past
                ch[past] = mine
                pa[theirs] = node
                if theirs < t:
                    pa[theirs + 1] = node
                ch[node] = theirs
                node = past
            node = pa[node]
            if node == 0:
                break


def distance_code(upper):
    """The prefix code of a distance's upper six bits: (bits, length)."""
    for first, last, length, start in ((0, 0, 3, 0x00), (1, 3, 4, 0x20), (4, 11, 5, 0x50),
                                       (12, 23, 6, 0x90), (24, 47, 7, 0xC0),
                                       (48, 63, 8, 0xF0)):
        if first <= upper <= last:
            return ((start >> (8 - length)) + upper - first), length
    raise ValueError(upper)


def lzss_huffman(data, window=4096, longest=60):
    """Teledisk's advanced compression of `data`: greedy matches of 3 to 60
    bytes within the window (preset to spaces), coded by the adaptive tree."""
    tree, bits = AdaptiveTree(), []

    def put(value, count):
        bits.extend((value >> (count - 1 - i)) & 1 for i in range(count))

    text = b" " * (window - longest) + data
    start = window - longest
    chains = {}
    i = start
    while i < len(text):
        best, best_at = 0, 0
        key = text[i:i + 3]
        for at in reversed(chains.get(key, [])[-64:]):
            if i - at > window - longest - 1:
                continue
            n = 0
            while n < longest and i + n < len(text) and text[at + n] == text[i + n]:
                n += 1
            if n > best:
                best, best_at = n, at
                if n == longest:
                    break
        taken = best if best >= 3 else 1
        if best >= 3:
            symbol = 256 + best - 3
            bits.extend(tree.code(symbol))
            tree.update(symbol)
            distance = i - best_at - 1
            code, length = distance_code(distance >> 6)
            put(code, length)
            put(distance & 0x3F, 6)
        else:
            bits.extend(tree.code(text[i]))
            tree.update(text[i])
        for j in range(i, i + taken):
            if j >= start:
                chains.setdefault(text[j:j + 3], []).append(j)
        i += taken
    # The last byte filled with zeros, and two more: a decoder that reads
    # its bits ahead (libdsk's) asks for them.
    bits.extend([0] * (-len(bits) % 8 + 16))
    return bytes(int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8))


# ---- CopyQM ------------------------------------------------------------------

def copyqm_crc(data):
    """CopyQM's CRC: the reflected CRC-32 table, indexed by six bits."""
    table = []
    for i in range(64):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    crc = 0
    for byte in data:
        crc = table[(crc ^ byte) & 0x3F] ^ (crc >> 8)
    return crc


def copyqm(raw, used=None, comment=b""):
    """A CopyQM file of `raw`, its first `used` cylinders stored (all by
    default), as runs that never cross a track."""
    cylinders, heads, spt, size = geometry(raw)
    used = cylinders if used is None else used
    stored = raw[:used * heads * spt * size]
    header = bytearray(133)
    header[0:3] = b"CQ\x14"
    header[3:28] = raw[11:36]
    header[0x1C:0x1C + 16] = b"1440K Test disk "
    header[0x59], header[0x5A], header[0x5B] = 1, used, cylinders
    struct.pack_into("<I", header, 0x5C, copyqm_crc(stored))
    header[0x60:0x6B] = b"** NONE ** "
    struct.pack_into("<H", header, 0x6F, len(comment))
    header[0x74] = 1
    header[0x84] = -sum(header) & 0xFF
    runs = bytearray()
    track = spt * size
    for start in range(0, len(stored), track):
        data, i = stored[start:start + track], 0
        while i < len(data):
            j = i
            while j < len(data) and data[j] == data[i] and j - i < 0x7FFF:
                j += 1
            if j - i >= 4:
                runs += struct.pack("<hB", -(j - i), data[i])
                i = j
                continue
            j = i
            while j < len(data) and j - i < 0x7FFF and data[j:j + 4] != data[j:j + 1] * 4:
                j += 1
            runs += struct.pack("<h", j - i) + data[i:j]
            i = j
    return bytes(header) + comment + bytes(runs)


# ---- libdsk, the reference -----------------------------------------------------

DSKTRANS_TYPES = {"imd": "imd", "td0": "tele", "cqm": "copyqm"}


def dsktrans(source, source_type, target, target_type):
    """libdsk's conversion; its progress lines are dropped."""
    subprocess.run(["dsktrans", "-itype", source_type, "-otype", target_type, source, target],
                   check=True, capture_output=True, timeout=120)


def libdsk_raw(path, kind, scratch):
    """The raw disk that libdsk reads in the image `path` of `kind`."""
    dsktrans(path, DSKTRANS_TYPES[kind], scratch, "raw")
    with open(scratch, "rb") as f:
        data = f.read()
    os.remove(scratch)
    return data
