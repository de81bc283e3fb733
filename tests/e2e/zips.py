"""zips.py: writes ZIP archives byte by byte, each header's fields chosen apart,
so that a test can make the local and central headers disagree, an end record
lie, or bytes lie around the archive, as damaged and unusual archives do."""
import struct
import zlib


def deflated(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


class Member:
    """One member: its bytes, its method (0 stored, 8 Deflate), and what
    each of its two headers says where it differs from the truth (`local`,
    `central`: method, crc, compressed, size, name, flags). With `descriptor`
    its sizes and CRC follow its data in a data descriptor; `trailer`
    follows them, belonging to no member."""

    def __init__(self, name, data, method=8, descriptor=False, local=None, central=None,
                 trailer=b""):
        self.name = name if isinstance(name, bytes) else name.encode()
        self.data = data
        self.method = method
        self.compressed = deflated(data) if method == 8 else data
        self.crc = zlib.crc32(data)
        self.descriptor = descriptor
        self.local = dict(local or {})
        self.central = dict(central or {})
        self.trailer = trailer

    def fields(self, which):
        said = {"method": self.method, "crc": self.crc, "compressed": len(self.compressed),
                "size": len(self.data), "name": self.name,
                "flags": 8 if self.descriptor else 0}
        if which == "local" and self.descriptor:
            said.update(crc=0, compressed=0, size=0)
        said.update(getattr(self, which))
        return said

    def local_bytes(self):
        f = self.fields("local")
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, f["flags"], f["method"], 0, 0,
                             f["crc"], f["compressed"], f["size"], len(f["name"]), 0)
        tail = b""
        if self.descriptor:
            tail = struct.pack("<IIII", 0x08074B50, self.crc, len(self.compressed),
                               len(self.data))
        return header + f["name"] + self.compressed + tail + self.trailer

    def central_bytes(self, offset):
        f = self.fields("central")
        return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, f["flags"], f["method"], 0,
                           0, f["crc"], f["compressed"], f["size"], len(f["name"]), 0, 0, 0, 0,
                           0, f.get("offset", offset)) + f["name"]


class Layout:
    """Where the parts of an archive that `archive` wrote lie."""

    def __init__(self):
        self.local = []      # each member's local header
        self.directory = 0   # the central directory
        self.end = 0         # the end record


def archive(members, listed=None, entries=None, directory_size=None, directory_offset=None,
            comment=b"", prefix=b"", suffix=b"", zip64=None, layout=None):
    """The archive of `members`, after `prefix` (offsets counted from the
    archive's own start, as a stub added later leaves them) and before
    `suffix`. `listed` picks the members the central directory lists (all by
    default); `entries`, `directory_size`, `directory_offset` override the
    end record's. `zip64`: a dict of the ZIP64 end record's fields (entries,
    disk) put before a classic record whose fields say 0xFFFF."""
    layout = layout if layout is not None else Layout()
    body = b""
    offsets = []
    for member in members:
        offsets.append(len(body))
        layout.local.append(len(prefix) + len(body))
        body += member.local_bytes()
    chosen = range(len(members)) if listed is None else listed
    directory = b"".join(members[i].central_bytes(offsets[i]) for i in chosen)
    layout.directory = len(prefix) + len(body)
    count = len(chosen) if entries is None else entries
    size = len(directory) if directory_size is None else directory_size
    offset = len(body) if directory_offset is None else directory_offset
    records = b""
    if zip64 is not None:
        record_at = len(body) + len(directory)
        records = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, zip64.get("disk", 0),
                              zip64.get("disk", 0), zip64.get("entries", count),
                              zip64.get("entries", count), size, offset)
        records += struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                          0xFFFFFFFF, len(comment))
    else:
        end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF,
                          size, offset, len(comment))
    layout.end = len(prefix) + len(body) + len(directory) + len(records)
    return prefix + body + directory + records + end + comment + suffix


def streamed(members):
    """An archive whose members all carry data descriptors, as a writer that
    cannot seek back writes it."""
    return archive([Member(m.name, m.data, m.method, descriptor=True) for m in members])
