"""vdisk_test.py: virtual machines' hard disks (VHD, VHDX, VMDK, qcow, qcow2,
VDI) walked as the raw disk they were made from: one FAT hard disk, a
primary partition and a logical drive, whose modules lie on the probe's
boundaries and across a 4 MiB boundary of the guest disk (the end of a
block, cluster or grain of every format), converted by qemu-img at test
time; each report compared whole with the one the raw disk's files give,
under the image's own path, in archives and in the host's tree; removals
through each format's block map checked by qemu-img and fsck.fat, every
other byte kept, and refused ones that change nothing."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import (BANNER, BINARY, DESTROYED, IMPOSSIBLE, OPTION_ABSENT, OPTION_ON, PROMPT,
                     b, clean, failure_warning, header, line_detected, line_ok, module,
                     summary, zip_of)
from images import Disk, Fat, run
import vdisks

# Formats a walk of an archive reads alone (the flat and split VMDKs' extents
# are files beside them: see Neighbours).
ALONE = ["vhd-fixed", "vhd-dynamic", "vhdx", "vmdk-sparse", "vmdk-stream", "qcow",
         "qcow2", "qcow2-compressed", "vdi"]
EXTENSION = {"vhd-fixed": "vhd", "vhd-dynamic": "vhd", "vhdx": "vhdx", "vmdk-sparse": "vmdk",
             "vmdk-stream": "vmdk", "vmdk-flat": "vmdk", "vmdk-split": "vmdk", "qcow": "qcow",
             "qcow2": "qcow2", "qcow2-compressed": "qcow2", "vdi": "vdi"}
BOUNDARY = 4 << 20  # a multiple of every format's block, cluster and grain


def report(parts, option=OPTION_ABSENT):
    """The whole report: (directory as shown, [lines]) for each directory."""
    body = b"".join(header(path) + b"".join(lines) for path, lines in parts)
    checked = sum(len(lines) for _, lines in parts)
    detected = sum(line.count(b"CONTAMINE") for _, lines in parts for line in lines)
    return BANNER + option + body + summary(checked, detected)


def make_disks(made):
    """The raw disk (disque.img) in the directory `made`, and its conversion to
    each format, each in a directory of its own named by the format: the raw
    disk's path, its partitions' offsets and {format: image's path}."""
    raw = os.path.join(made, "disque.img")
    scratch = os.path.join(made, "scratch")
    first, second = Disk.hard_disk(raw, 34, [(16, 16)], logical=[(16, 16)])
    inner = zip_of([("jeu.com", module(0x0120))])
    # The smallest module (32 bytes, its marker right after its address)
    # and a near miss (a marker that would cover its own address).
    first.fill([("AUTOEXEC.BAT", clean(40), 0), ("PROG.COM", module(0x0104, 32), 0),
                ("PRESQUE.COM", module(0x0100), 0),
                ("LOIN.COM", module(0x80FF), 0), "JEUX\\",
                ("JEUX\\COURT.TXT", clean(31), 0), ("JEUX\\JEUX.ZIP", inner, 0)], scratch)
    # A filler up to a cluster that begins less than 32 KiB before the
    # boundary, then a module whose marker block lies across it.
    fat = Fat(raw, first.offset)
    free = next(c for c in range(2, 70000) if fat.entry(c) == 0)
    start = free + 1
    while fat.cluster_at(start + 1) <= BOUNDARY - 6 - 1024:
        start += 1
    address = BOUNDARY - fat.cluster_at(start) - 6 + 256
    first.fill([("REMPLI.DAT", clean((start - free) * fat.cluster_size), 0),
                ("BORD.COM", module(address, address - 256 + 40), 0)], scratch)
    _, cluster, _ = Fat(raw, first.offset).find("BORD.COM")
    assert cluster == start, "BORD.COM must begin where its marker crosses the boundary"
    second.fill([("LISEZ.TXT", clean(100), 0), "OUTILS\\",
                 ("OUTILS\\FORMAT.COM", module(0x0150, 3000), 0)], scratch)
    images = {}
    for kind, _ in vdisks.FORMATS:
        path = os.path.join(made, kind, "disque." + EXTENSION[kind])
        os.makedirs(os.path.dirname(path))
        vdisks.convert(raw, path, kind)
        images[kind] = path
    return raw, (first.offset, second.offset), images


def disk_parts(top, removal=None):
    """The raw disk's directories and lines under `top`, the image's path;
    under /DEL, each module of its volumes answered O: `removal`
    "destroyed", or "refused" (the warning)."""
    def detected(name):
        if removal is None:
            return line_detected(name)
        return line_detected(name) + PROMPT + (DESTROYED if removal == "destroyed"
                                               else failure_warning(name))
    inner = line_detected("jeu.com") + (IMPOSSIBLE if removal is not None else b"")
    return [(top, []),
            (top + "\\1", [line_ok("AUTOEXEC.BAT"), detected("PROG.COM"),
                           line_ok("PRESQUE.COM"), detected("LOIN.COM"),
                           line_ok("REMPLI.DAT"), detected("BORD.COM")]),
            (top + "\\1\\JEUX", [line_ok("COURT.TXT"), line_ok("JEUX.ZIP")]),
            (top + "\\1\\JEUX\\JEUX.ZIP", [inner]),
            (top + "\\5", [line_ok("LISEZ.TXT")]),
            (top + "\\5\\OUTILS", [detected("FORMAT.COM")])]


def removal_errors(top, reason=None):
    """The error stream of a removal of every module of the disk at `top`,
    each refused with `reason` (None: each removed); the archive's member
    is never taken."""
    def refused(path):
        return ("brasquel: suppression refusée de %s\\%s : %s\n" % (top, path, reason)
                if reason else "")
    return (refused("1\\PROG.COM") + refused("1\\LOIN.COM") + refused("1\\BORD.COM") +
            "brasquel: suppression impossible de %s\\1\\JEUX\\JEUX.ZIP\\jeu.com : archive "
            "contenue dans une image de disque : elle n'est pas modifiée\n" % top +
            refused("5\\OUTILS\\FORMAT.COM")).encode()


class DiskImages:
    """For a test class: the raw disk and its conversions, made once for it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.made = tempfile.mkdtemp(prefix="brasquel-vdisks-")
        cls.raw, cls.offsets, cls.images = make_disks(cls.made)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.made, ignore_errors=True)
        super().tearDownClass()

    def image(self, kind):
        with open(self.images[kind], "rb") as f:
            return f.read()


class Disks(DiskImages, unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-vdisk-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def brasquel(self, *words, keys=b""):
        result = subprocess.run([BINARY, *words], input=keys, capture_output=True,
                                timeout=120, cwd=self.tmp, start_new_session=True)
        return result.stdout, result.returncode, result.stderr

    def archive(self, name, members, tool="zip0"):
        """`members` ((name, bytes) each) into the archive `name` of the test's
        directory, by `tool`: zip0 stored, zip deflated, 7z LZMA."""
        stage = os.path.join(self.tmp, "stage")
        shutil.rmtree(stage, ignore_errors=True)
        os.makedirs(stage)
        for member, data in members:
            with open(os.path.join(stage, member), "wb") as f:
                f.write(data)
        target = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        names = [member for member, _ in members]
        if tool == "7z":
            run("7zz", "a", "-bd", "-bso0", "-bsp0", target, *names, cwd=stage)
        else:
            run("zip", "-q", "-X", "-D", "-0" if tool == "zip0" else "-9", target, *names,
                cwd=stage)
        return target


class Formats(Disks):
    def test_every_format_in_a_zip_reports_what_the_raw_disk_holds(self):
        names = ["%s.%s" % (kind, EXTENSION[kind]) for kind in ALONE]
        members = [("disque.img", open(self.raw, "rb").read())]
        members += [(name, self.image(kind)) for name, kind in zip(names, ALONE)]
        self.archive("d/disques.zip", members)
        parts = [("d", [line_ok("disques.zip")]),
                 ("d/disques.zip", [line_ok(name) for name, _ in members])]
        for name, _ in members:
            parts += disk_parts("d/disques.zip\\" + name)
        self.assertEqual(self.brasquel("d"), (report(parts), 1, b""))

    def test_a_vhd_in_a_7z_and_a_qcow2_in_a_zip_in_a_zip(self):
        self.archive("d/vhd.7z", [("disque.vhd", self.image("vhd-dynamic"))], "7z")
        packed = self.archive("inner.zip", [("disque.qcow2", self.image("qcow2"))])
        with open(packed, "rb") as f:
            self.archive("d/qcow.zip", [("inner.zip", f.read())], "zip")
        first = [("d", [line_ok("qcow.zip"), line_ok("vhd.7z")]),
                 ("d/qcow.zip", [line_ok("inner.zip")]),
                 ("d/qcow.zip\\inner.zip", [line_ok("disque.qcow2")])]
        first += disk_parts("d/qcow.zip\\inner.zip\\disque.qcow2")
        second = [("d/vhd.7z", [line_ok("disque.vhd")])] + disk_parts("d/vhd.7z\\disque.vhd")
        listed = os.listdir(os.path.join(self.tmp, "d"))
        parts = ([("d", [line_ok(name) for name in listed])] +
                 (first[1:] + second if listed[0] == "qcow.zip" else second + first[1:]))
        self.assertEqual(self.brasquel("d"), (report(parts), 1, b""))

    def test_headers_inside_a_disk_typed_back(self):
        self.archive("d/disques.zip", [("disque.vdi", self.image("vdi")),
                                       ("disque.vhdx", self.image("vhdx"))])
        for name in ("disque.vdi", "disque.vhdx"):
            top = "d/disques.zip\\" + name
            parts = disk_parts(top)
            for word, wanted in ((top + "\\1\\JEUX", parts[2:4]), (top + "\\5", parts[4:]),
                                 ("d/disques.zip/%s/1/jeux/jeux.zip" % name, None)):
                if wanted is None:
                    wanted = [(word, parts[3][1])]
                self.assertEqual(self.brasquel(word), (report(wanted), 1, b""), word)

    def test_without_archives_a_disk_is_a_file(self):
        self.archive("d/disques.zip", [("disque.qcow2", self.image("qcow2"))])
        self.assertEqual(self.brasquel("--sans-archives", "d"),
                         (report([("d", [line_ok("disques.zip")])]), 0, b""))


class Damage(Disks):
    """Disks that cannot be read are told, with the status 2: never a plain
    clean file."""

    def told(self, members, reasons):
        """The images `members` in a ZIP, each told with its reason."""
        self.archive("d/disques.zip", members)
        parts = [("d", [line_ok("disques.zip")]),
                 ("d/disques.zip", [line_ok(name) for name, _ in members])]
        parts += [("d/disques.zip\\" + name, []) for name, _ in members]
        err = b"".join(b"brasquel: impossible d'explorer d/disques.zip\\" + b(name) + b" : " +
                       b(reason) + b"\n" for (name, _), reason in zip(members, reasons))
        self.assertEqual(self.brasquel("d"), (report(parts), 2, err))

    def test_damaged_tables_and_headers(self):
        vhd = bytearray(self.image("vhd-dynamic"))
        vhd[512 + 36] ^= 1  # the dynamic header's checksum
        qcow2 = bytearray(self.image("qcow2"))
        qcow2[36:40] = (0x7FFFFFFF).to_bytes(4, "big")  # an L1 table larger than the file
        vdi = bytearray(self.image("vdi"))
        vdi[0x4C] = 4  # a differencing VDI, its parent known by UUID alone
        # A piece of the split disk, without the descriptor beside it.
        with open(os.path.join(os.path.dirname(self.images["vmdk-split"]), "disque-s001.vmdk"),
                  "rb") as f:
            vmdk = f.read()
        self.told([("a.vhd", bytes(vhd)), ("b.qcow2", bytes(qcow2)), ("c.vdi", bytes(vdi)),
                   ("d.vmdk", vmdk), ("e.vhdx", self.image("vhdx")[:100000])],
                  ["en-tête VHD dynamique illisible ou endommagé",
                   "en-tête qcow illisible ou endommagé",
                   "format non lu : image VDI différentielle, dont seul VirtualBox retrouve "
                   "le parent",
                   "format non lu : extent d'un disque VMDK en plusieurs fichiers, à lire par "
                   "son fichier descripteur",
                   "en-têtes VHDX illisibles ou endommagés"])

    def test_a_disk_that_holds_no_fat_and_a_child_without_its_parent(self):
        empty = os.path.join(self.tmp, "vide.qcow2")
        vdisks.qemu_img("create", "-f", "qcow2", empty, "8M")
        with open(empty, "rb") as f:
            nothing = f.read()
        child = os.path.join(self.tmp, "enfant.vhd")
        parent = os.path.join(self.tmp, "parent.vhd")
        shutil.copy(self.images["vhd-dynamic"], parent)
        vdisks.differencing(parent, child, {0: b"\0" * 512})
        with open(child, "rb") as f:
            orphan = f.read()
        self.told([("vide.qcow2", nothing), ("enfant.vhd", orphan)],
                  ["format non lu : le disque qcow2 ne contient ni FAT ni ISO 9660 lisible",
                   "image parente introuvable : parent.vhd"])


class InTheHostTree(Disks):
    """Each format typed alone and met in a directory: its every partition,
    parents and extents beside it; and with /DEL, removals that write in
    place through the disk's block map, or are refused with every file
    unchanged."""

    def place(self, kind, directory="d"):
        """The image of `kind` and whatever lies beside it (extents) in the
        test's `directory`; the image's path there."""
        source = os.path.dirname(self.images[kind])
        target = os.path.join(self.tmp, directory)
        os.makedirs(target, exist_ok=True)
        for name in sorted(os.listdir(source)):
            shutil.copy(os.path.join(source, name), target)
        return os.path.join(directory, os.path.basename(self.images[kind]))

    def walked(self, directory, disks):
        """The parts of a walk of the test's `directory`, whose files are the
        disks `disks` ({name: parts under the disk's path}, a split VMDK's
        piece: None), and the error stream."""
        names = os.listdir(os.path.join(self.tmp, directory))
        parts, err = [(directory, [line_ok(name) for name in names])], b""
        for name in names:
            path = directory + "/" + name
            if disks[name] is None:
                parts.append((path, []))
                err += ("brasquel: impossible d'explorer %s : format non lu : extent d'un "
                        "disque VMDK en plusieurs fichiers, à lire par son fichier "
                        "descripteur\n" % path).encode()
            else:
                parts += disks[name](path)
        return parts, err

    def test_each_format_typed_alone_and_met_in_a_directory(self):
        for kind in [kind for kind, _ in vdisks.FORMATS]:
            image = self.place(kind, kind)
            # Typed whole: every partition, as the walk meets them.
            self.assertEqual(self.brasquel(image), (report(disk_parts(image)), 1, b""),
                             kind)
            # A header typed back: the logical drive alone.
            self.assertEqual(self.brasquel(image + "\\5"),
                             (report(disk_parts(image)[4:]), 1, b""), kind)
            # Met in its directory, beside its extents: a flat extent is the
            # raw disk itself, a split disk's piece is told as not read.
            disks = {name: None if name.endswith("-s001.vmdk") else disk_parts
                     for name in os.listdir(os.path.join(self.tmp, kind))}
            parts, err = self.walked(kind, disks)
            self.assertEqual(self.brasquel(kind), (report(parts), 1, err), kind)

    def test_a_differencing_vhd_and_a_qcow2_overlay_beside_their_parents(self):
        os.makedirs(os.path.join(self.tmp, "d"))
        parent = os.path.join(self.tmp, "d", "base.vhd")
        shutil.copy(self.images["vhd-dynamic"], parent)
        # Each child changes BORD.COM's first sector: a clean file there.
        at = Fat(self.raw, self.offsets[0]).find("BORD.COM")
        first = Fat(self.raw, self.offsets[0]).cluster_at(at[1]) // 512
        vdisks.differencing(parent, os.path.join(self.tmp, "d", "jeu.vhd"),
                            {first: clean(512)})
        shutil.copy(self.images["qcow2"], os.path.join(self.tmp, "d", "base.qcow2"))
        vdisks.qemu_img("create", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
                        os.path.join(self.tmp, "d", "jeu.qcow2"))
        subprocess.run(["qemu-io", "-c", "write -P 0x41 %d 512" % (first * 512),
                        os.path.join(self.tmp, "d", "jeu.qcow2")], check=True,
                       capture_output=True)

        def child(top):
            parts = disk_parts(top)
            parts[1] = (parts[1][0], parts[1][1][:5] + [line_ok("BORD.COM")])
            return parts
        disks = {"base.vhd": disk_parts, "base.qcow2": disk_parts, "jeu.vhd": child,
                 "jeu.qcow2": child}
        for name in ("jeu.vhd", "jeu.qcow2"):
            self.assertEqual(self.brasquel("d/" + name), (report(child("d/" + name)), 1, b""),
                             name)
        parts, err = self.walked("d", disks)
        self.assertEqual(self.brasquel("d"), (report(parts), 1, err))
        # The same four in a ZIP: each child's parent is the member beside it.
        files = self.files_beside("d/jeu.vhd")
        members = [(name, files[name]) for name in sorted(disks)]
        self.archive("z/disques.zip", members)
        parts = [("z", [line_ok("disques.zip")]),
                 ("z/disques.zip", [line_ok(name) for name, _ in members])]
        for name, _ in members:
            parts += disks[name]("z/disques.zip\\" + name)
        self.assertEqual(self.brasquel("z"), (report(parts), 1, b""))

    def partition_files(self, raw, number):
        """{path: bytes} of the volume `number` (0: the primary partition, 1:
        the logical drive) of the raw disk `raw`, after fsck.fat -n has found
        nothing to mend in it."""
        piece = os.path.join(self.tmp, "partition.img")
        with open(raw, "rb") as f, open(piece, "wb") as out:
            f.seek(self.offsets[number])
            out.write(f.read(16 << 20))
        run("fsck.fat", "-n", piece)
        return Disk(piece).files()

    def files_beside(self, image):
        directory = os.path.join(self.tmp, os.path.dirname(image))
        files = {}
        for name in os.listdir(directory):
            with open(os.path.join(directory, name), "rb") as f:
                files[name] = f.read()
        return files

    def test_each_writable_format_cleaned_in_place(self):
        kept = [{path: data for path, data in self.partition_files(self.raw, 0).items()
                 if path not in ("/PROG.COM", "/LOIN.COM", "/BORD.COM")},
                {"/LISEZ.TXT": clean(100)}]
        for kind in ("vhd-fixed", "vhd-dynamic", "vdi", "qcow2", "vmdk-flat", "vmdk-split"):
            image = self.place(kind, kind)
            sizes = {name: len(data) for name, data in self.files_beside(image).items()}
            self.assertEqual(self.brasquel(image, "/DEL", keys=b"oooo"), (
                report(disk_parts(image, "destroyed"), OPTION_ON), 1, removal_errors(image)),
                kind)
            self.assertEqual({name: len(data) for name, data in
                              self.files_beside(image).items()}, sizes, kind)
            qemu = dict(vdisks.FORMATS)[kind][0]
            path = os.path.join(self.tmp, image)
            if qemu != "vpc":  # qemu-img checks no VHD
                vdisks.qemu_img("check", "-f", qemu, path)
            raw = os.path.join(self.tmp, kind + ".raw")
            vdisks.qemu_img("convert", "-f", qemu, "-O", "raw", path, raw)
            for number in (0, 1):
                self.assertEqual(self.partition_files(raw, number), kept[number], kind)

    def test_refused_removals_leave_every_file_as_it_was(self):
        # Every cluster compressed; every module's sectors in the parent (the
        # child holds one sector of its own, between the partition table and
        # the first partition); a flat extent without a write bit.
        self.place("qcow2-compressed", "c")
        os.makedirs(os.path.join(self.tmp, "p"))
        shutil.copy(self.images["vhd-dynamic"], os.path.join(self.tmp, "p", "base.vhd"))
        vdisks.differencing(os.path.join(self.tmp, "p", "base.vhd"),
                            os.path.join(self.tmp, "p", "jeu.vhd"), {1: b"\0" * 512})
        self.place("vmdk-flat", "f")
        os.chmod(os.path.join(self.tmp, "f", "disque-flat.vmdk"), 0o444)
        for image, reason in (("c/disque.qcow2", "cluster compressé"),
                              ("p/jeu.vhd", "secteur dans l'image parente"),
                              ("f/disque.vmdk", "extent VMDK protégé en écriture")):
            before = self.files_beside(image)
            self.assertEqual(self.brasquel(image, "/DEL", keys=b"oooo"), (
                report(disk_parts(image, "refused"), OPTION_ON), 1,
                removal_errors(image, reason)), image)
            self.assertEqual(self.files_beside(image), before, image)


if __name__ == "__main__":
    unittest.main()
