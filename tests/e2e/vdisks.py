"""vdisks.py: virtual machines' hard disks made at test time: qemu-img's
conversions of a raw disk, and differencing VHDs (which qemu-img does not
write), written here from Microsoft's description of the format.

    python3 vdisks.py differencing PARENT CHILD SECTOR=BYTE...

writes CHILD, a differencing VHD over the dynamic or fixed VHD PARENT
(named beside it by its file name) whose listed sectors hold the byte
repeated; every other sector is the parent's."""
import os
import struct
import subprocess
import sys

SECTOR = 512
BLOCK = 2 << 20

# Each format as qemu-img writes it: (name, qemu-img -O and -o words).
FORMATS = [
    ("vhd-fixed", ["vpc", "-o", "subformat=fixed,force_size=on"]),
    ("vhd-dynamic", ["vpc", "-o", "subformat=dynamic,force_size=on"]),
    ("vhdx", ["vhdx", "-o", "block_size=1M"]),
    ("vmdk-sparse", ["vmdk", "-o", "subformat=monolithicSparse"]),
    ("vmdk-stream", ["vmdk", "-o", "subformat=streamOptimized"]),
    ("vmdk-flat", ["vmdk", "-o", "subformat=monolithicFlat"]),
    ("vmdk-split", ["vmdk", "-o", "subformat=twoGbMaxExtentSparse"]),
    ("qcow", ["qcow"]),
    ("qcow2", ["qcow2"]),
    ("qcow2-compressed", ["qcow2", "-c"]),
    ("vdi", ["vdi"]),
]


def qemu_img(*words):
    return subprocess.run(["qemu-img", *words], check=True, capture_output=True, timeout=120)


def convert(raw, out, kind):
    """`raw` converted to the format `kind` of FORMATS, as `out`."""
    words = dict(FORMATS)[kind]
    qemu_img("convert", "-f", "raw", "-O", *words, raw, out)


def checksum(data, field):
    """The ones' complement of the bytes' sum, the 4 bytes at `field` left out."""
    return ~(sum(data) - sum(data[field:field + 4])) & 0xFFFFFFFF


def footer_of(path):
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        if head[:8] == b"conectix":
            return head
        f.seek(-SECTOR, os.SEEK_END)
        return f.read(SECTOR)


def utf16(text, order):
    return text.encode("utf-16-" + order)


def differencing(parent, child, sectors, identifier=None, parent_identifier=None,
                 locators=None):
    """Writes `child`, a differencing VHD over `parent` whose sectors
    `sectors` ({sector: bytes of 512}) are its own. `identifier` and
    `parent_identifier` (16 bytes) default to a fresh one and the parent's;
    `locators` ((code, bytes) each) to a relative and an absolute Windows
    path of the parent's file name."""
    footer = bytearray(footer_of(parent))
    size = struct.unpack_from(">Q", footer, 48)[0]
    entries = (size + BLOCK - 1) // BLOCK
    name = os.path.basename(parent)
    if locators is None:
        locators = [(b"W2ru", utf16(".\\" + name, "le")),
                    (b"W2ku", utf16("C:\\machines\\" + name, "le"))]
    table = 3 * SECTOR
    table_bytes = (entries * 4 + SECTOR - 1) // SECTOR * SECTOR
    data_at = table + table_bytes
    header = bytearray(1024)
    header[0:8] = b"cxsparse"
    struct.pack_into(">QQIII", header, 8, 0xFFFFFFFFFFFFFFFF, table, 0x00010000, entries, BLOCK)
    header[40:56] = parent_identifier or footer[68:84]
    struct.pack_into(">I", header, 56, struct.unpack_from(">I", footer, 24)[0])
    header[64:64 + 2 * len(name)] = utf16(name, "be")
    blobs = b""
    for i, (code, data) in enumerate(locators):
        space = (len(data) + SECTOR - 1) // SECTOR * SECTOR
        struct.pack_into(">4sIIIQ", header, 576 + 24 * i, code, space, len(data), 0,
                         data_at + len(blobs))
        blobs += data.ljust(space, b"\0")
    struct.pack_into(">I", header, 36, checksum(header, 36))
    bat = bytearray(b"\xff" * table_bytes)
    bitmap_size = (BLOCK // SECTOR // 8 + SECTOR - 1) // SECTOR * SECTOR
    blocks = b""
    at = (data_at + len(blobs)) // SECTOR
    for block in sorted({s * SECTOR // BLOCK for s in sectors}):
        bitmap = bytearray(bitmap_size)
        body = bytearray(BLOCK)
        for sector, data in sectors.items():
            if sector * SECTOR // BLOCK != block:
                continue
            index = sector - block * BLOCK // SECTOR
            bitmap[index // 8] |= 0x80 >> (index % 8)
            body[index * SECTOR:(index + 1) * SECTOR] = data
        struct.pack_into(">I", bat, 4 * block, at + len(blocks) // SECTOR)
        blocks += bytes(bitmap) + bytes(body)
    footer[16:24] = struct.pack(">Q", SECTOR)
    footer[60:64] = struct.pack(">I", 4)
    footer[68:84] = identifier or os.urandom(16)
    footer[64:68] = struct.pack(">I", checksum(footer, 64))
    with open(child, "wb") as f:
        f.write(bytes(footer) + bytes(header) + bytes(bat) + blobs + blocks + bytes(footer))


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[1] != "differencing":
        sys.exit(__doc__)
    wanted = {}
    for word in sys.argv[4:]:
        sector, byte = word.split("=")
        wanted[int(sector)] = bytes([int(byte, 0)]) * SECTOR
    differencing(sys.argv[2], sys.argv[3], wanted)
