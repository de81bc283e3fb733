"""dos_formats.py: small writers of the formats of DOS install disks and BBS
file areas, for the tests: MS COMPRESS (SZDD, KWAJ), ZOO (stored, LZW), and
the checks of what they write by the reference decoders (libmspack through
ctypes, lsar)."""
import ctypes
import ctypes.util
import struct
import subprocess


def crc16(data):
    """The CRC-16 of ARC and ZOO: polynomial 0xA001, reflected, from 0."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lzss(data, start=4096 - 16):
    """MS COMPRESS's LZSS: a 4,096-byte ring of blanks written from `start`
    (4,080 for SZDD, 4,078 for KWAJ); a flag byte (low bit first, 1 a
    literal) before each eight items, a match being 12 bits of ring position
    and 4 of length less 3."""
    out, i, recent = bytearray(), 0, {}
    while i < len(data):
        flags, items = 0, bytearray()
        for bit in range(8):
            if i >= len(data):
                break
            best, where = 0, 0
            if i + 3 <= len(data):
                # The last few places of the same three bytes: enough for
                # fixtures, and quick.
                for j in reversed(recent.get(data[i:i + 3], [])[-16:]):
                    if i - j > 4000:
                        break
                    n = 0
                    while n < 18 and i + n < len(data) and data[j + n] == data[i + n]:
                        n += 1
                    if n > best:
                        best, where = n, j
            if best >= 3:
                at = (start + where) % 4096
                items += bytes([at & 0xFF, (at >> 4) & 0xF0 | (best - 3)])
            else:
                flags |= 1 << bit
                items.append(data[i])
                best = 1
            for k in range(i, i + best):
                recent.setdefault(data[k:k + 3], []).append(k)
            i += best
        out.append(flags)
        out += items
    return bytes(out)


def szdd(data, missing):
    """An SZDD file of `data` whose name's last letter was `missing`."""
    return (b"SZDD\x88\xf0\x27\x33A" + missing.encode("cp437") + struct.pack("<I", len(data))
            + lzss(data))


def kwaj_mszip(data):
    """KWAJ's MSZIP: blocks of at most 32 KiB, each its length (16 bits),
    "CK" and the block deflated alone; a length of 0 ends them."""
    import zlib
    out = bytearray()
    for at in range(0, len(data), 32768):
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = b"CK" + packer.compress(data[at:at + 32768]) + packer.flush()
        out += struct.pack("<H", len(block)) + block
    return bytes(out + b"\0\0")


def kwaj(data, method, name=None, length=True):
    """A KWAJ file of `data` in `method` (0 stored, 1 XOR 0xFF, 2 LZSS,
    4 MSZIP), with its name and its length in the optional headers when
    given."""
    flags, extra = 0, b""
    if length:
        flags |= 0x01
        extra += struct.pack("<I", len(data))
    if name is not None:
        stem, _, suffix = name.partition(".")
        flags |= 0x08 | (0x10 if suffix else 0)
        extra += stem.encode("cp437") + b"\0" + (suffix.encode("cp437") + b"\0" if suffix else b"")
    body = {0: data, 1: bytes(b ^ 0xFF for b in data), 2: lzss(data, 4096 - 18),
            4: kwaj_mszip(data)}[method]
    return (b"KWAJ\x88\xf0\x27\xd1" + struct.pack("<HHH", method, 14 + len(extra), flags)
            + extra + body)


def zoo_lzw(data):
    """ZOO's LZW: codes of 9 to 13 bits, low bit first, no gaps; a clear
    (256) first and whenever the table is full, the end code (257) last."""
    bits_out, count = 0, 0
    out = bytearray()

    def put(code):
        nonlocal bits_out, count
        bits_out |= code << count
        count += width
        while count >= 8:
            out.append(bits_out & 0xFF)
            bits_out >>= 8
            count -= 8

    table, free, width, limit, fresh = {}, 258, 9, 512, True

    def emitted():
        # The decoder's table grows by one at each code but the first after
        # a clear, and widens its codes once the next free one reaches 2^width.
        nonlocal fresh, width, limit
        if fresh:
            fresh = False
            return
        if read_free[0] < 8192:
            read_free[0] += 1
            if read_free[0] >= limit and width < 13:
                width += 1
                limit <<= 1

    read_free = [258]
    put(256)
    word = b""
    for byte in data:
        candidate = word + bytes([byte])
        if len(candidate) == 1 or candidate in table:
            word = candidate
            continue
        put(word[0] if len(word) == 1 else table[word])
        emitted()
        if free < 8192:
            table[candidate] = free
            free += 1
        if free == 8192:
            put(256)
            table, free, width, limit, fresh = {}, 258, 9, 512, True
            read_free[0] = 258
        word = bytes([byte])
    if word:
        put(word[0] if len(word) == 1 else table[word])
        emitted()
    put(257)
    if count:
        out.append(bits_out & 0xFF)
    return bytes(out)


ZOO_TAG = 0xFDC4A7DC


def zoo(members):
    """A ZOO 2.10 archive: `members` are (path, data, method), method 0
    stored or 1 LZW; a path's directory goes into the entry's variable part
    as zoo stores it, its last name as the 8.3 name."""
    out = bytearray(b"ZOO 2.10 Archive.\x1a\0\0".ljust(20, b"\0"))
    # The tag, the first entry's offset and its negation, version 2.0, the
    # header's type 1, no comment, and the version data byte.
    out += struct.pack("<IIiBBBIHB", ZOO_TAG, 42, -42, 2, 0, 1, 0, 0, 3)
    for path, data, method in members:
        directory, _, name = path.rpartition("/")
        body = data if method == 0 else zoo_lzw(data)
        dirname = directory.encode("cp437") + b"\0" if directory else b""
        variable = bytes([0, len(dirname)]) + dirname + bytes(7)
        entry_length = 56 + len(variable)
        at = len(out)
        data_at = at + entry_length + 5
        fixed = struct.pack("<IBBIIHHHIIBBBBIH", ZOO_TAG, 2, method, data_at + len(body),
                            data_at, 0x58B0, 0xB90D, crc16(data), len(data), len(body),
                            1, 0, 0, 0, 0, 0)
        fixed += name.encode("cp437").ljust(13, b"\0")[:13]
        out += fixed + struct.pack("<HBH", len(variable), 0x7F, 0) + variable
        out += b"@)#(\0" + body
    out += struct.pack("<IBB", ZOO_TAG, 2, 0) + bytes(51 - 6)
    return bytes(out)


def lsar_tests(path):
    """lsar's test of every member of the archive at `path`: its output."""
    result = subprocess.run(["lsar", "-t", path], capture_output=True, timeout=60)
    return result.returncode, result.stdout


class _Szdd(ctypes.Structure):
    pass


_OPEN = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)
_CLOSE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
_EXTRACT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p)
_DECOMPRESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
_ERROR = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
# Both decompressors begin open, close, extract, decompress, last_error.
_Szdd._fields_ = [("open", _OPEN), ("close", _CLOSE), ("extract", _EXTRACT),
                  ("decompress", _DECOMPRESS), ("last_error", _ERROR)]


def mspack_expand(kind, source, target):
    """libmspack's own decompressor ("szdd" or "kwaj") from the file
    `source` into `target`: its status, 0 when it read the file."""
    library = ctypes.CDLL(ctypes.util.find_library("mspack") or "libmspack.so.0")
    create = getattr(library, "mspack_create_%s_decompressor" % kind)
    destroy = getattr(library, "mspack_destroy_%s_decompressor" % kind)
    create.restype = ctypes.POINTER(_Szdd)
    create.argtypes = [ctypes.c_void_p]
    destroy.argtypes = [ctypes.POINTER(_Szdd)]
    decoder = create(None)
    try:
        return decoder.contents.decompress(ctypes.cast(decoder, ctypes.c_void_p),
                                           source.encode(), target.encode())
    finally:
        destroy(decoder)


# PKWARE DCL implode's fixed codes, as run-length packed code lengths (a
# run's length less one in the high four bits, the code length in the low).
DCL_LITERAL_RUNS = [
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9, 7, 6, 7, 8, 7, 6,
    55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5, 7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7,
    9, 8, 25, 11, 8, 11, 9, 12, 8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24,
    10, 27, 44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173]
DCL_LENGTH_RUNS = [2, 35, 36, 53, 38, 23]
DCL_DISTANCE_RUNS = [2, 20, 53, 230, 247, 151, 248]
DCL_LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
DCL_LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]


def canonical(runs):
    """Each symbol's (code, length): shorter codes first, symbols of one
    length in their order."""
    lengths = []
    for run in runs:
        lengths += [run & 15] * ((run >> 4) + 1)
    codes, code = [None] * len(lengths), 0
    for length in range(1, 16):
        for symbol, own in enumerate(lengths):
            if own == length:
                codes[symbol] = (code, length)
                code += 1
        code <<= 1
    return codes


def dcl_implode(data, coded_literals=False, dictionary=6, matches=True):
    """`data` as PKWARE DCL implode: literals plain or coded, a dictionary of
    2^dictionary * 64 bytes, matches greedy (or none: the literal-only form)."""
    literal, length_code, distance_code = (canonical(DCL_LITERAL_RUNS),
                                           canonical(DCL_LENGTH_RUNS),
                                           canonical(DCL_DISTANCE_RUNS))
    out, state = bytearray([1 if coded_literals else 0, dictionary]), [0, 0]

    def put(value, count):
        state[0] |= value << state[1]
        state[1] += count
        while state[1] >= 8:
            out.append(state[0] & 0xFF)
            state[0] >>= 8
            state[1] -= 8

    def put_code(entry):
        code, length = entry
        for bit in range(length - 1, -1, -1):
            put(((code >> bit) & 1) ^ 1, 1)  # first bit first, inverted

    def put_length(length):
        for symbol in range(15, -1, -1):
            if DCL_LENGTH_BASE[symbol] <= length < DCL_LENGTH_BASE[symbol] + (1 << DCL_LENGTH_EXTRA[symbol]):
                put(1, 1)
                put_code(length_code[symbol])
                put(length - DCL_LENGTH_BASE[symbol], DCL_LENGTH_EXTRA[symbol])
                return

    window, i, recent = 64 << dictionary, 0, {}
    while i < len(data):
        best, where = 0, 0
        if matches and i + 2 <= len(data):
            for j in reversed(recent.get(data[i:i + 2], [])[-16:]):
                if i - j > window:
                    break
                n = 0
                while n < 518 and i + n < len(data) and data[j + n] == data[i + n]:
                    n += 1
                if n > best and (n > 2 or i - j <= 256):
                    best, where = n, j
        if best >= 2:
            put_length(best)
            distance = i - where - 1
            low = 2 if best == 2 else dictionary
            put_code(distance_code[distance >> low])
            put(distance & ((1 << low) - 1), low)
        else:
            best = 1
            put(0, 1)
            if coded_literals:
                put_code(literal[data[i]])
            else:
                put(data[i], 8)
        for k in range(i, i + best):
            recent.setdefault(data[k:k + 2], []).append(k)
        i += best
    put_length(519)
    if state[1]:
        out.append(state[0] & 0xFF)
    return bytes(out)


def dynamite_explode(compressed):
    """libdynamite's decoder (its dynamite program) on `compressed`: the
    bytes it gives, or None when it refuses them."""
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        source, target = folder + "/in", folder + "/out"
        with open(source, "wb") as f:
            f.write(compressed)
        result = subprocess.run(["dynamite", source, target], capture_output=True, timeout=60)
        if result.returncode != 0:
            return None
        with open(target, "rb") as f:
            return f.read()


def installshield(members, coded_literals=False):
    """An InstallShield 3 archive of `members` ((path, data), "/" between a
    directory and a name): the header, the members' DCL data, the
    directories' table, then the files' table."""
    directories = []
    for path, _ in members:
        directory = path.rpartition("/")[0].replace("/", "\\")
        if directory not in directories:
            directories.append(directory)
    data, entries, at = bytearray(), bytearray(), 255
    for path, plain in members:
        directory, _, name = path.rpartition("/")
        packed = dcl_implode(plain, coded_literals)
        encoded = name.encode("cp1252")
        entries += (bytes([0]) + struct.pack("<HIII", directories.index(directory.replace("/", "\\")),
                                             len(plain), len(packed), at + len(data))
                    + bytes(8) + struct.pack("<H", 30 + len(encoded)) + bytes(4)
                    + bytes([len(encoded)]) + encoded)
        data += packed
    table = bytearray()
    for directory in directories:
        encoded = directory.encode("cp1252")
        count = sum(1 for path, _ in members
                    if path.rpartition("/")[0].replace("/", "\\") == directory)
        table += struct.pack("<HHH", count, 6 + len(encoded), len(encoded)) + encoded
    directories_at = at + len(data)
    files_at = directories_at + len(table)
    header = bytearray(255)
    header[0:8] = b"\x13\x5d\x65\x8c\x3a\x01\x02\x00"
    header[12:14] = struct.pack("<H", len(members))
    header[18:22] = struct.pack("<I", files_at + len(entries))
    header[41:45] = struct.pack("<I", directories_at)
    header[49:51] = struct.pack("<H", len(directories))
    header[51:55] = struct.pack("<I", files_at)
    return bytes(header + data + table + entries)


def runs(data):
    """ARC's and SQ's runs: a byte repeated 3 to 255 times as the byte, 0x90
    and the count; 0x90 itself as 0x90 0x00."""
    out, i = bytearray(), 0
    while i < len(data):
        n = 1
        while i + n < len(data) and data[i + n] == data[i] and n < 255:
            n += 1
        out += b"\x90\x00" if data[i] == 0x90 else bytes([data[i]])
        if n >= 3:
            out += bytes([0x90, n])
        else:
            n = 1
        i += n
    return bytes(out)


def squeeze(data, name):
    """A squeezed file (SQ): the runs of `data` Huffman-coded with a tree of
    at most 256 nodes, the end code 256 last."""
    import heapq
    packed = runs(data)
    counts = {}
    for byte in packed:
        counts[byte] = counts.get(byte, 0) + 1
    counts[256] = 1
    heap = [(count, i, ("leaf", value)) for i, (value, count) in enumerate(sorted(counts.items()))]
    heapq.heapify(heap)
    order = len(heap)
    if len(heap) == 1:
        heap.append((0, order, ("leaf", 256)))
    while len(heap) > 1:
        a, b = heapq.heappop(heap), heapq.heappop(heap)
        order += 1
        heapq.heappush(heap, (a[0] + b[0], order, ("node", a[2], b[2])))
    nodes, paths = [], {}

    def place(tree, path):
        if tree[0] == "leaf":
            paths[tree[1]] = path
            return -(tree[1] + 1)
        index = len(nodes)
        nodes.append(None)
        nodes[index] = (place(tree[1], path + [0]), place(tree[2], path + [1]))
        return index

    place(heap[0][2], [])
    out = bytearray(b"\x76\xff" + struct.pack("<H", sum(data) & 0xFFFF) + name.encode("cp437")
                    + b"\0" + struct.pack("<H", len(nodes)))
    for left, right in nodes:
        out += struct.pack("<hh", left, right)
    bits, count = 0, 0
    for symbol in list(packed) + [256]:
        for bit in paths[symbol]:
            bits |= bit << count
            count += 1
            if count == 8:
                out.append(bits)
                bits, count = 0, 0
    if count:
        out.append(bits)
    return bytes(out)


def crc_ccitt(data):
    """CRC-16 of polynomial 0x1021, first bit highest, from 0 (XMODEM's)."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def lbr(members):
    """A CP/M library of `members` ((8.3 name, data)): the directory's
    sectors, then each member's sectors, the last one's unused bytes told,
    each member's CRC-16 over its own bytes (as lsar checks it)."""
    entries = len(members) + 1
    directory_sectors = (entries * 32 + 127) // 128
    directory, body, sector = bytearray(), bytearray(), directory_sectors
    directory += b"\0" + b" " * 11 + struct.pack("<HH", 0, directory_sectors) + bytes(16)
    for name, data in members:
        stem, _, suffix = name.partition(".")
        sectors = (len(data) + 127) // 128
        pad = sectors * 128 - len(data)
        directory += (b"\0" + stem.encode().ljust(8) + suffix.encode().ljust(3)
                      + struct.pack("<HHH", sector, sectors, crc_ccitt(data)) + bytes(8)
                      + bytes([pad])
                      + bytes(5))
        body += data + b"\x1a" * pad
        sector += sectors
    directory = directory.ljust(directory_sectors * 128, b"\xff")
    return bytes(directory + body)
