"""make_seeds.py: writes the fuzz targets' seed corpora: the probe's boundary
cases and the command-tail rules, one file each, small disk images, and
small archives; with the path of the legacy_seeds program as second
argument, also the legacy ZIP decoders' seeds (compressed by the test
compressors)."""
import io
import os
import shutil
import tarfile
import zipfile
import zlib
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from harness import module, planted  # noqa: E402
from images import Disk, Fat, run  # noqa: E402
import cd_images  # noqa: E402
import dos_formats  # noqa: E402
import floppies  # noqa: E402

out = sys.argv[1]
probe = {
    "vide": b"", "court31": planted(0x0104, 31, 4), "juste32": planted(0x0104, 32, 4),
    "adr00FF": planted(0x00FF, 100, 32), "adr0100": planted(0x0100, 64, 32),
    "adr0140": module(0x0140), "adr80FF": module(0x80FF),
    "adr8100": planted(0x8100, 32768 + 12, 32768, 32), "adrFFFF": planted(0xFFFF, 100, 32),
    "bloc12": planted(0x0200, 0x100 + 12, 0x100), "bloc11": planted(0x0200, 0x100 + 11, 0x100),
    "sans4": module(marker=bytes([0x63, 0x19, 0x14, 0x00])),
}
tails = {
    "vide": b"", "blancs": b" \t \t", "deux": b" a: /DEL\r", "guillemets": b'"c:\\mon rep" /del',
    "colle": b'ab"cd ef"gh', "paire": b'a "" b', "echappe": b'a\\"b "c\\" d"',
    "ouvert": b'"sans fin', "barre": b"c:\\jeux\\ x\\",
}
for corpus, seeds in (("probe", probe), ("command_tail", tails)):
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)


def damaged(path):
    """The floppy with a cross-link (GRAND.COM's chain runs into JEU1.EXE's),
    and with a second root entry AUTRE naming JEUX's cluster (two directories
    that share their clusters)."""
    fat = Fat(path)
    grand = fat.chain(fat.find("JEUX\\GRAND.COM")[1])
    fat.set_entry(grand[1], fat.find("JEUX\\JEU1.EXE")[1])
    crossed = bytes(fat.data)
    fat = Fat(path)
    at, _, _ = fat.find("JEUX")
    free = next(o for o in fat.directory_offsets() if fat.data[o] == 0)
    fat.data[free:free + 32] = b"AUTRE      " + fat.data[at + 11:at + 32]
    return crossed, bytes(fat.data)


def disk_images():
    """Small FAT images: a floppy with a bit of everything, the same behind a
    partition table, the head of a FAT16 disk (an image cut short), the
    floppy damaged, and a small FAT32 volume."""
    with tempfile.TemporaryDirectory() as tmp:
        scratch = os.path.join(tmp, "scratch")
        contents = ["JEUX\\", ("PROG.COM", module(), 0x01), ("Nom long.com", module(0x0150), 0),
                    ("JEUX\\JEU1.EXE", planted(0x0300, 700, 0x200), 0x02),
                    ("JEUX\\GRAND.COM", module(0x0140, 3000), 0), "JEUX\\SOUS\\"]
        floppy = Disk.floppy(os.path.join(tmp, "floppy.img"), 64)
        floppy.fill(contents, scratch)
        fat16 = Disk.floppy(os.path.join(tmp, "fat16.img"), 4096)
        subprocess.run(["mkfs.fat", "-F", "16", "-s", "1", fat16.path], check=True,
                       capture_output=True)
        fat16.fill(contents, scratch)
        with open(floppy.path, "rb") as f:
            small = f.read()
        with open(fat16.path, "rb") as f:
            head = f.read(65536)
        crossed, shared = damaged(floppy.path)
        # The smallest FAT32 that mtools fills, one table, cut after the
        # clusters the files take: the rest is free space.
        fat32 = Disk(os.path.join(tmp, "fat32.img"))
        run("mkfs.fat", "-C", "-F", "32", "-s", "1", "-f", "1", fat32.path, str(34 * 1024))
        fat32.fill(contents, scratch)
        with open(fat32.path, "rb") as f:
            small32 = f.read(Fat(fat32.path).data_offset + 32768)
    table = bytearray(512)
    table[446 + 4] = 0x01  # FAT12, from sector 1
    table[446 + 8:446 + 16] = (1).to_bytes(4, "little") + (len(small) // 512).to_bytes(4, "little")
    table[510:512] = b"\x55\xAA"
    # An even length scans; an odd one also removes what it finds.
    return {"disquette": small, "disquette-del": small + b"\0", "partition": bytes(table) + small,
            "partition-del": bytes(table) + small + b"\0", "tete-fat16": head,
            "tete-fat16-del": head + b"\0", "croises": crossed, "croises-del": crossed + b"\0",
            "partages": shared, "partages-del": shared + b"\0", "fat32": small32,
            "fat32-del": small32 + b"\0"}


images = disk_images()
os.makedirs(os.path.join(out, "image"), exist_ok=True)
for name, data in images.items():
    with open(os.path.join(out, "image", name), "wb") as f:
        f.write(data)



def damaged_copies(label, data, offsets):
    """`data` with one byte changed at each of `offsets` (a header's field),
    each a seed of its own."""
    seeds = {}
    for at in offsets:
        if at < len(data):
            changed = bytearray(data)
            changed[at] ^= 0xA5
            seeds["%s-octet%d" % (label, at)] = bytes(changed)
    return seeds
def floppy_images():
    """A small floppy in each preservation format, by the tests' writers:
    whole, with sectors unreadable, read with an error, corrupt and left
    out, cut short; and the LZSS-Huffman streams of Teledisk's advanced
    compression alone."""
    with tempfile.TemporaryDirectory() as tmp:
        disk = Disk.floppy(os.path.join(tmp, "f.img"), 160)
        disk.fill([("PROG.COM", module(), 0), "JEUX\\",
                   ("JEUX\\TEXTE.TXT", b"".join(b"ligne %d\r\n" % (i * 7 % 300)
                                                 for i in range(3000)), 0)],
                  os.path.join(tmp, "scratch"))
        with open(disk.path, "rb") as f:
            raw = f.read()
    damaged = {(0, 0, 5): floppies.UNREADABLE, (1, 0, 2): floppies.DATA_ERROR,
               (2, 0, 3): floppies.CORRUPT, (3, 0, 1): floppies.LEFT_OUT}
    imd = floppies.imd(raw)
    td0 = floppies.teledisk(raw, comment=b"commentaire\0")
    advanced = floppies.teledisk(raw, advanced=True)
    cqm = floppies.copyqm(raw)
    return {
        "imd": {"entier": imd, "abime": floppies.imd(raw, damaged),
                "entrelace": floppies.imd(raw, interleave=True, maps=True),
                "coupe": imd[:len(imd) // 2]},
        "teledisk": {"normal": td0, "avance": advanced, "abime": floppies.teledisk(raw, damaged),
                     "avance-abime": floppies.teledisk(raw, damaged, advanced=True),
                     "coupe": td0[:len(td0) // 2], "avance-coupe": advanced[:len(advanced) // 2]},
        "copyqm": {"entier": cqm, "dix": floppies.copyqm(raw, used=10),
                   "coupe": cqm[:len(cqm) // 2]},
        "lzss_huffman": {"flux": advanced[12:], "flux-coupe": advanced[12:len(advanced) // 3]},
    }


for corpus, seeds in floppy_images().items():
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)


def archives(tool, extension, commands):
    """Small archives that Debian's arj or arc writes, one per command, each
    cut short and with a header's fields damaged (the first header's and
    the second's); none where the tool is absent."""
    seeds = {}
    if shutil.which(tool) is None:
        return seeds
    with tempfile.TemporaryDirectory() as tmp:
        files = {"texte.txt": b"".join(b"ligne %d du texte\r\n" % (i * 7 % 300) for i in range(2500)),
                 "runs.bin": b"".join(bytes([i % 256]) * (i % 50 + 1) for i in range(1200)),
                 "prog.com": module(), "petit": b"abc"}
        for name, data in files.items():
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(data)
        for label, command in commands.items():
            archive = os.path.join(tmp, "seed" + extension)
            subprocess.run([tool] + command + [archive] + sorted(files), cwd=tmp,
                           check=True, capture_output=True)
            with open(archive, "rb") as f:
                data = f.read()
            os.remove(archive)
            seeds[label] = data
            seeds[label + "-coupe"] = data[:len(data) * 2 // 3]
            if tool == "arj":
                second = data.index(b"\x60\xea", 4)
                fields = [2, 3, 12, second + 2, second + 12, second + 16, second + 9]
            else:
                second = 29 + int.from_bytes(data[15:19], "little")
                fields = [1, 15, 18, second, second + 1, second + 3]
            seeds.update(damaged_copies(label, data, fields))
    return seeds


for corpus, seeds in (("arj", archives("arj", ".arj", {"m%d" % m: ["a", "-m%d" % m] for m in range(5)})),
                      ("arc", archives("arc", ".arc", {"a": ["a"], "squash": ["aq"], "stocke": ["as"]}))):
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)


def zipped(members, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def tarred(members, mode="w"):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def lha(members, level=2):
    """An LHA archive made by jlha (headers of `level`), when it is installed."""
    if shutil.which("jlha") is None:
        return None
    with tempfile.TemporaryDirectory() as stage:
        for name, data in members:
            with open(os.path.join(stage, name), "wb") as f:
                f.write(data)
        subprocess.run(["jlha", "a%d" % level, "seed.lzh"] + [name for name, _ in members],
                       cwd=stage, check=True, capture_output=True)
        with open(os.path.join(stage, "seed.lzh"), "rb") as f:
            return f.read()


members = [("a/m.com", module()), ("b.txt", b"texte"), ("c/", b"")]
containers = {
    "zip": zipped(members), "zip-stocke": zipped(members, zipfile.ZIP_STORED),
    "zip-dans-zip": zipped([("in.zip", zipped(members)), ("x.com", module(0x0150))]),
    "tar": tarred(members), "tgz": tarred(members, "w:gz"), "tbz": tarred(members, "w:bz2"),
    "lzh": lha([("m.com", module()), ("b.txt", b"texte" * 100)]),
    "sfx": b"MZ" + bytes(300) + zipped(members),
    # FAT images as containers: a floppy, one behind a partition table, and
    # a floppy inside a ZIP.
    "fat-disquette": images["disquette"], "fat-partition": images["partition"],
    "fat-dans-zip": zipped([("d.img", images["disquette"])]),
}
# Damaged LHA archives of each header level (the size, checksum, method and
# length fields of the first header, and the second header's start), and
# each cut inside its first member's data; the ARJ and ARC seeds above,
# damaged, as containers too.
for level in (0, 1, 2):
    data = lha([("m.com", module()), ("b.txt", b"texte" * 100), ("c.com", module(0x0150))],
               level)
    if data is None:
        break
    second = 2 + data[0] + int.from_bytes(data[7:11], "little") if level < 2 else \
        int.from_bytes(data[0:2], "little") + int.from_bytes(data[7:11], "little")
    containers.update(damaged_copies("lzh%d" % level, data, [0, 1, 5, 8, 12, 20, second + 1]))
    containers["lzh%d-coupe" % level] = data[:second - 10]
for corpus in ("arj", "arc"):
    for name in sorted(os.listdir(os.path.join(out, corpus))):
        if "-octet" in name or name.endswith("-coupe"):
            with open(os.path.join(out, corpus, name), "rb") as f:
                containers[corpus + "-" + name] = f.read()
# Damaged and unusual ZIPs: each damage the reader reads past.
from zip_damage_test import cases as damaged_zips  # noqa: E402
for name, data, _, _, _ in damaged_zips():
    containers["abime-" + name] = data


def damaged_archives():
    """tar in the forms tools write and damaged at each kind of place,
    compressed and cut, RAR 4 and 5 from the tests' writer (names in each
    form, data not read, cuts, a bad CRC), and 7z by 7-Zip where it is
    installed (whole and cut)."""
    import archive_test
    import gzip
    import lzma
    import bz2
    import rar_writer
    pieces = [("p1.com", module()), ("t/t.txt", archive_test.text(3000)),
              ("p3.com", module(0x0200, 700))]
    tar, at = archive_test.simple_tar(pieces)
    bad = bytearray(tar)
    bad[at[1] + 150] ^= 1
    negative = bytearray(tar)
    negative[at[1] + 124:at[1] + 136] = b"\xff" * 12
    negative[at[1]:at[1] + 512] = archive_test.reseal(negative[at[1]:at[1] + 512])
    seeds = {
        "tar-v7": archive_test.simple_tar(pieces, magic=b"")[0],
        "tar-blancs": archive_test.simple_tar(pieces, form="blanks")[0],
        "tar-somme": bytes(bad), "tar-negatif": bytes(negative),
        "tar-coupe": tar[:at[1] + 1000], "tar-entete-coupe": tar[:at[2] + 100],
        "tar-pax": archive_test.python_tar([("x" * 150 + ".com", module())] + pieces,
                                           tarfile.PAX_FORMAT),
        "tar-gnu": archive_test.python_tar([("x" * 150 + ".com", module()),
                                            ("lien", ("link", "p1.com"))], tarfile.GNU_FORMAT),
        "tgz-coupe": gzip.compress(tar, mtime=0)[:-30],
        "txz": lzma.compress(tar), "tbz-coupe": bz2.compress(tar)[:200],
    }
    members = [dict(name="é", directory=True), dict(name="é/a.com", data=module()),
               dict(name="t.txt", data=archive_test.text(500))]
    rar4 = rar_writer.rar4(members)
    seeds.update({
        "rar4": rar4, "rar4-utf8": rar_writer.rar4([dict(m, name_form="utf8") for m in members]),
        "rar5": rar_writer.rar5(members), "rar4-coupe": rar4[:len(rar4) - 300],
        "rar4-v20": rar_writer.rar4([dict(members[2], packed=archive_test.noise(100), method=0x33,
                                          version=20)]),
        "rar4-ppmd": rar_writer.rar4([dict(members[2], packed=bytes([0xA5, 0xFF]) +
                                           archive_test.noise(50), method=0x33)]),
        "rar5-dictionnaire": rar_writer.rar5([dict(members[2], packed=archive_test.noise(50),
                                                   method=3, dictionary=15)]),
    })
    if shutil.which("7zz"):
        with tempfile.TemporaryDirectory() as stage:
            for name, data in pieces:
                os.makedirs(os.path.dirname(os.path.join(stage, name)) or stage, exist_ok=True)
                with open(os.path.join(stage, name), "wb") as f:
                    f.write(data)
            for label, options in (("7z", []), ("7z-stocke", ["-m0=Copy"])):
                target = os.path.join(stage, label + ".7z")
                subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", *options, target]
                               + [name for name, _ in pieces], cwd=stage, check=True,
                               capture_output=True)
                with open(target, "rb") as f:
                    seeds[label] = f.read()
            seeds["7z-coupe"] = seeds["7z"][:len(seeds["7z"]) // 2]
    return seeds


containers.update(damaged_archives())
os.makedirs(os.path.join(out, "container"), exist_ok=True)
for name, data in containers.items():
    if data is None:
        continue
    with open(os.path.join(out, "container", name), "wb") as f:
        f.write(data)



def with_damage(seeds):
    """Each seed, and each cut in two and with one byte changed in its middle."""
    damaged = {}
    for name, data in seeds.items():
        damaged[name] = data
        damaged[name + "-coupe"] = data[:len(data) // 2]
        changed = bytearray(data)
        changed[len(data) // 2] ^= 0x55
        damaged[name + "-change"] = bytes(changed)
    return damaged


def dos_zip(method, compress):
    """A ZIP of two members stored under `method` (Deflate64's data being
    plain Deflate's, which Deflate64 reads alike at these sizes)."""
    from container_test import zip_of_method
    with tempfile.TemporaryDirectory() as tmp:
        zip_of_method(os.path.join(tmp, "z.zip"), [("m.com", module()), ("t.txt", text)],
                      method, compress)
        with open(os.path.join(tmp, "z.zip"), "rb") as f:
            return f.read()


text = b"".join(b"ligne %d du texte\r\n" % (i * 7 % 300) for i in range(400))
runs_of = b"".join(bytes([i % 256]) * (i % 50 + 1) for i in range(300))
readers = {
    "zoo": {"lzw": dos_formats.zoo([("a/m.com", module(), 1), ("t.txt", text, 1),
                                     ("r.bin", runs_of, 0)])},
    "lbr": {"lbr": dos_formats.lbr([("M.COM", module()), ("T.TXT", text)])},
    "installshield": {"ascii": dos_formats.installshield([("a/m.com", module()), ("t.txt", text)], True),
                      "binaire": dos_formats.installshield([("r.bin", runs_of)], False)},
    "squeezed": {"texte": dos_formats.squeeze(text, "T.TXT"),
                 "runs": dos_formats.squeeze(runs_of, "R.BIN")},
}
for corpus, seeds in readers.items():
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in with_damage(seeds).items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)
        # The container target meets them too, among the other formats.
        with open(os.path.join(out, "container", corpus + "-" + name), "wb") as f:
            f.write(data)
for name, data in with_damage({"szdd": dos_formats.szdd(text, "T"),
                               "kwaj": dos_formats.kwaj(text, 2, "T.TXT"),
                               "dcl-zip": dos_zip(10, lambda d: dos_formats.dcl_implode(d, True)),
                               "deflate64-zip": dos_zip(9, lambda d: zlib.compress(d)[2:-4])}).items():
    with open(os.path.join(out, "container", name), "wb") as f:
        f.write(data)


def virtual_disks():
    """Each virtual disk format qemu-img writes, of a small disk whose every
    third 4 KiB block holds something (the rest left unallocated), with the
    smallest clusters it allows; a differencing VHD and a qcow2 overlay over
    them (their parents, in the target, the same bytes again); a VMDK
    descriptor whose flat extent lies beside it."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
    import vdisks
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw")
        disk = bytearray(256 * 1024)
        for at in range(0, len(disk), 3 * 4096):
            disk[at:at + 100] = bytes(range(100))
        with open(raw, "wb") as f:
            f.write(disk)
        kinds = {"vhd-fixe": ["vpc", "-o", "subformat=fixed,force_size=on"],
                 "vhd": ["vpc", "-o", "subformat=dynamic,force_size=on"],
                 "vhdx": ["vhdx", "-o", "block_size=1M,log_size=1M"],
                 "vmdk": ["vmdk", "-o", "subformat=monolithicSparse"],
                 "vmdk-flux": ["vmdk", "-o", "subformat=streamOptimized"],
                 "vmdk-plat": ["vmdk", "-o", "subformat=monolithicFlat"],
                 "qcow": ["qcow"], "qcow2": ["qcow2", "-o", "cluster_size=512"],
                 "qcow2-compresse": ["qcow2", "-c", "-o", "cluster_size=4096"], "vdi": ["vdi"]}
        for name, words in kinds.items():
            image = os.path.join(tmp, name)
            vdisks.qemu_img("convert", "-f", "raw", "-O", *words, raw, image)
            with open(image, "rb") as f:
                seeds[name] = f.read()
        vdisks.differencing(os.path.join(tmp, "vhd"), os.path.join(tmp, "enfant.vhd"),
                            {0: b"\x11" * 512, 2: b"\x22" * 512})
        vdisks.qemu_img("create", "-f", "qcow2", "-b", "qcow2", "-F", "qcow2",
                        os.path.join(tmp, "enfant.qcow2"))
        for name in ("enfant.vhd", "enfant.qcow2"):
            with open(os.path.join(tmp, name), "rb") as f:
                seeds[name] = f.read()
    seeds.update(hostile_disks(seeds))
    return seeds


def hostile_disks(seeds):
    """The shapes of the faults the fuzzing found, each made again from a
    sound seed: a qcow2 L1 entry and L2 entry with bits the format keeps
    zero (libqcow reads a table or a cluster elsewhere), a qcow2 cut inside its last
    cluster (libqcow copies a whole cluster out of what the file holds), a
    qcow version 1 compressed cluster of no bytes (libqcow dereferences no
    buffer), and a VMDK descriptor whose third extent line is not one."""
    import struct
    out = {}
    qcow2 = bytearray(seeds["qcow2"])  # 512-byte clusters, 64 entries an L2 table
    l1 = struct.unpack(">Q", qcow2[40:48])[0]
    size = struct.unpack(">Q", qcow2[24:32])[0]
    table = struct.unpack(">Q", qcow2[l1:l1 + 8])[0] & 0x00FFFFFFFFFFFE00
    bad = bytearray(qcow2)
    middle = (size // 2) >> (9 + 6)  # the L1 entry of the disk's middle
    bad[l1 + 8 * middle:l1 + 8 * middle + 8] = struct.pack(">Q", 1)
    out["qcow2-l1-reserve"] = bytes(bad)
    bad = bytearray(qcow2)
    bad[table:table + 8] = struct.pack(">Q", 1 << 63 | (len(qcow2) - 100))
    out["qcow2-l2-reserve"] = bytes(bad)
    out["qcow2-coupe"] = bytes(qcow2[:len(qcow2) - 100])
    qcow = bytearray(seeds["qcow"])
    l1 = struct.unpack(">Q", qcow[40:48])[0]
    table = struct.unpack(">Q", qcow[l1:l1 + 8])[0]
    qcow[table:table + 8] = struct.pack(">Q", 1 << 63 | 0x1E00)
    out["qcow-compresse-vide"] = bytes(qcow)
    out["vmdk-extents-faux"] = (b'# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n'
                                b'RW 8 FLAT "a" 0\nRW 8 FLAT "b" 0\nRW 8 SPARSE sans-guillemets\n')
    return out


os.makedirs(os.path.join(out, "vdisk"), exist_ok=True)
for name, data in virtual_disks().items():
    with open(os.path.join(out, "vdisk", name), "wb") as f:
        f.write(data)

if len(sys.argv) > 2:
    subprocess.run([sys.argv[2], out], check=True)


def cd_seeds():
    """Small ISO 9660 images by xorriso (Rock Ridge and Joliet; Joliet
    alone; a floppy boot image), damaged ones, and their raw-sector and
    NRG forms; none where xorriso is absent."""
    if shutil.which("xorriso") is None:
        return {}, {}
    isos = {}
    with tempfile.TemporaryDirectory() as stage:
        for name, data in (("m.com", module()), ("sous/t.txt", b"texte"),
                           ("sous/profond/n.com", module(0x0150))):
            os.makedirs(os.path.dirname(os.path.join(stage, "tree", name)), exist_ok=True)
            with open(os.path.join(stage, "tree", name), "wb") as f:
                f.write(data)
        boot = os.path.join(stage, "tree", "boot.img")
        with open(boot, "wb") as f:
            f.write(images["disquette"] + bytes(1474560 - len(images["disquette"])))
        for label, options in (("rr-joliet", ["-J", "-R"]), ("joliet", ["--norock", "-J"]),
                               ("amorce", ["-J", "-R", "-b", "boot.img", "-c", "boot.cat"])):
            target = os.path.join(stage, label + ".iso")
            extra = [] if label == "amorce" else ["-m", "boot.img"]
            subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-no-pad", *options, *extra,
                            "-o", target, "."], cwd=os.path.join(stage, "tree"), check=True,
                           capture_output=True)
            with open(target, "rb") as f:
                isos[label] = f.read()
    plain = isos["rr-joliet"]
    seeds = dict(isos)
    seeds["coupe"] = plain[:len(plain) * 2 // 3]
    seeds["plus1"] = plain + b"\0"
    # The root's first entry made a subdirectory that is the root: a loop.
    looped = bytearray(plain)
    block = plain[32768 + 158:32768 + 162]
    first = int.from_bytes(block, "little") * 2048
    first += looped[first]
    first += looped[first]
    looped[first + 2:first + 10] = block + block[::-1]
    looped[first + 25] |= 2
    seeds["boucle"] = bytes(looped)
    raw = {"mode1": cd_images.raw(isos["joliet"], 1), "mode2": cd_images.raw(isos["joliet"], 2),
           "canaux": cd_images.raw(isos["joliet"], 1, True),
           "mode2-2336": cd_images.mode2_only(isos["joliet"]),
           "nrg": cd_images.nrg(cd_images.raw(isos["joliet"], 1), 2352, 0x0600),
           "nrg-ancien": cd_images.nrg(isos["joliet"], 2048, 0, old=True, pregap=4)}
    raw["coupe"] = raw["mode1"][:len(raw["mode1"]) // 2]
    return seeds, raw


iso_seeds, cd_raw_seeds = cd_seeds()
# Whatever tools are there: a bare descriptor, and one sector's sync pattern.
iso_seeds["descripteur"] = bytes(32768) + b"\x01CD001\x01" + bytes(2040)
cd_raw_seeds["synchro"] = (cd_images.SYNC + b"\0\x02\0\x01" + bytes(2336)) * 2
for corpus, seeds in (("iso", iso_seeds), ("cd", cd_raw_seeds)):
    os.makedirs(os.path.join(out, corpus), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, corpus, name), "wb") as f:
            f.write(data)
