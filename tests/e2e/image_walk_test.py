"""image_walk_test.py: disk images met in the walk: a floppy in a host
directory walked as a drive and cleaned in place, an image inside an archive
walked read-only, a hard disk's primary partitions and logical drives."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

from harness import (BANNER, BINARY, DESTROYED, IMPOSSIBLE, OPTION_ABSENT, OPTION_ON, PROMPT,
                     b, clean, failure_warning, header, line_detected, line_ok, line_read_error,
                     module, summary)
from images import DIRECTORY, Disk, Fat, run


def report(parts, option=OPTION_ABSENT, detected=0):
    """The whole report: (directory as shown, [lines]) for each directory."""
    body = b"".join(header(path) + b"".join(lines) for path, lines in parts)
    checked = sum(len(lines) for _, lines in parts)
    return BANNER + option + body + summary(checked, detected)


def removable_bytes(fat, names):
    """Offsets of the image that a sound removal of `names` may change: each
    one's entry (its first byte, attributes, first cluster and size: a short
    module grows to its wiped length), and the FAT entries (every copy) and
    data of its clusters and of the clusters free before, which it may take."""
    allowed = set()
    last = (len(fat.data) - fat.data_offset) // fat.cluster_size + 1
    clusters = [c for c in range(2, last + 1) if fat.entry(c) == 0]
    for name in names:
        at, first, _ = fat.find(name)
        allowed.update((at, at + 11, at + 20, at + 21, *range(at + 26, at + 32)))
        clusters += fat.chain(first)
    width = {12: 2, 16: 2, 32: 4}[fat.bits]
    for cluster in clusters:
        for copy in range(fat.fats):
            base = fat.fat_offset + copy * fat.fat_size
            place = base + (cluster * 3 // 2 if fat.bits == 12 else cluster * width)
            allowed.update(range(place, place + width))
        start = fat.cluster_at(cluster)
        allowed.update(range(start, start + fat.cluster_size))
    return allowed


def changed_bytes(before, after):
    """cmp -l: the offsets (from 0) where the two files differ."""
    listed = subprocess.run(["cmp", "-l", before, after], capture_output=True)
    return {int(line.split()[0]) - 1 for line in listed.stdout.decode().splitlines()}


# Resident memory that shows unbounded growth (KiB), as container_test.py bounds it.
MEMORY_BOUND = (4 if os.environ.get("BRASQUEL_SANITIZED") == "1" else 1) * 16 * 1024


def deep_tree(top):
    """Directories and files below `top` that reach DOS's 64-character path at
    every length: a file at each level, then names of one to eight letters
    at the deepest, as files and as directories holding one."""
    deep = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE"
    entries = [top + "\\"]
    for end in range(8, len(deep) + 1, 9):
        entries += [top + "\\" + deep[:end] + "\\", (top + "\\" + deep[:end] + "\\F.COM", module(), 0)]
    for n in range(1, 9):
        below = top + "\\" + deep + "\\"
        entries += [below + "G" * n + "\\", (below + "H" * n + ".TXT", clean(), 0),
                    (below + "G" * n + "\\" + "I" * n, clean(), 0)]
    return entries


def open_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def part_of(out, top):
    """The report from the header of `top` to the counts, `top` left out of
    its headers."""
    start = out.index(header(top))
    return out[start:out.index(b"\n\nNombre de fichiers")].replace(b(top), b"TOP")


class WalkedImage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-walked-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.scratch = os.path.join(self.tmp, "scratch")
        self.cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, self.cwd)

    def brasquel(self, *words, keys=b""):
        result = subprocess.run([BINARY, *words], input=keys, capture_output=True, timeout=60,
                                start_new_session=True)
        return result.stdout, result.returncode, result.stderr

    def floppy(self, path, contents):
        disk = Disk(path)
        run("mkfs.fat", "-C", path, "1440")
        disk.fill(contents, self.scratch)
        return disk

    def zip_of(self, path, name, data):
        with open(self.scratch, "wb") as f:
            f.write(data)
        os.rename(self.scratch, name)
        run("zip", "-q", path, name)
        os.remove(name)
        with open(path, "rb") as f:
            return f.read()

    def test_a_floppy_in_a_host_directory_walked_as_a_drive_and_cleaned_in_place(self):
        os.makedirs("arbre/sous")
        with open("arbre/LISEZ.TXT", "wb") as f:
            f.write(clean(40))
        image = "arbre/sous/disque.img"
        self.zip_of("arbre/sous/suite.zip", "z.com", module(0x0120))
        packed = self.zip_of("jeux.zip", "jeu.com", module(0x0160))
        self.floppy(image, [("PROG.COM", module(), 0), "JEUX\\",
                            ("JEUX\\ÉTÉ.COM", module(0x0150, 3000), 0),
                            ("JEUX\\NOTE.TXT", clean(700), 0), ("JEUX\\JEUX.ZIP", packed, 0)])
        sous = sorted(["disque.img", "suite.zip"], key=os.listdir("arbre/sous").index)
        # The drive's names in code page 437 shown in UTF-8, the ZIP's as stored;
        # after the drive, the host's own separator again.
        walked = [("arbre", [line_ok("LISEZ.TXT")]), ("arbre/sous", [line_ok(n) for n in sous]),
                  (image, [line_detected("PROG.COM")]),
                  (image + "\\JEUX", [line_detected("ÉTÉ.COM"), line_ok("NOTE.TXT"),
                                       line_ok("JEUX.ZIP")]),
                  (image + "\\JEUX\\JEUX.ZIP", [line_detected("jeu.com")])]
        suite = [("arbre/sous/suite.zip", [line_detected("z.com")])]
        walked = walked[:2] + (walked[2:] + suite if sous[0] == "disque.img"
                               else suite + walked[2:])
        self.assertEqual(self.brasquel("arbre"), (report(walked, detected=4), 1, b""))
        walked = [part for part in walked if part not in suite]
        # Every header typed back gives its part again, "/" as good as "\".
        typed = [(image + "/jeux", walked[3][1]), (image + "/jeux\\JEUX.ZIP", walked[4][1])]
        for word, part in ((image, walked[2:]), (image + "\\JEUX", walked[3:]),
                           (image + "/jeux", typed), (image + "\\JEUX\\JEUX.ZIP", walked[4:]),
                           (image + "/jeux/jeux.zip", [(image + "/jeux/jeux.zip",
                                                        walked[4][1])])):
            detected = sum(b"CONTAMINE" in line for _, lines in part for line in lines)
            self.assertEqual(self.brasquel(word), (report(part, detected=detected), 1, b""), word)

        # Write-protected: every removal refused, nothing written.
        shutil.copy(image, "avant.img")
        os.chmod(image, 0o444)
        out, status, _ = self.brasquel("arbre", "/DEL", keys=b"oo")
        self.assertIn(failure_warning("PROG.COM"), out)
        self.assertEqual(changed_bytes("avant.img", image), set())
        os.chmod(image, 0o644)

        # A member of an archive in the drive is not removed: nothing asked.
        out, status, err = self.brasquel(image, "/DEL", keys=b"oo")
        cleaned = [(image, [line_detected("PROG.COM") + PROMPT + DESTROYED]),
                   (image + "\\JEUX", [line_detected("ÉTÉ.COM") + PROMPT + DESTROYED,
                                       line_ok("NOTE.TXT"), line_ok("JEUX.ZIP")]),
                   (image + "\\JEUX\\JEUX.ZIP", [line_detected("jeu.com") + IMPOSSIBLE])]
        self.assertEqual((out, status), (report(cleaned, OPTION_ON, detected=3), 1))
        self.assertEqual(err, ("brasquel: suppression impossible de %s\\JEUX\\JEUX.ZIP\\jeu.com : "
                               "archive contenue dans une image de disque : elle n'est pas "
                               "modifiée\n" % image).encode())
        run("fsck.fat", "-n", image)
        self.assertEqual(Disk(image).files(), {"/JEUX/NOTE.TXT": clean(700),
                                               "/JEUX/JEUX.ZIP": packed})
        allowed = removable_bytes(Fat("avant.img"), ["PROG.COM", "JEUX\\ÉTÉ.COM"])
        changed = changed_bytes("avant.img", image)
        self.assertTrue(changed)
        self.assertEqual(changed - allowed, set())

    def test_without_containers_an_image_met_is_a_file_and_a_typed_one_the_drive(self):
        os.mkdir("d")
        image = "d/disque.img"
        self.floppy(image, [("PROG.COM", module(), 0), ("LISEZ.TXT", clean(90), 0)])
        self.assertEqual(self.brasquel("--sans-archives", "d"),
                         (report([("d", [line_ok("disque.img")])]), 0, b""))
        drive = [line_detected("PROG.COM"), line_ok("LISEZ.TXT")]
        self.assertEqual(self.brasquel("--sans-archives", image),
                         (report([(image, drive)], detected=1), 1, b""))
        out, status, err = self.brasquel("--sans-archives", image, "/DEL", keys=b"o")
        drive[0] += PROMPT + DESTROYED
        self.assertEqual((out, status, err), (report([(image, drive)], OPTION_ON, 1), 1, b""))
        run("fsck.fat", "-n", image)
        self.assertEqual(Disk(image).files(), {"/LISEZ.TXT": clean(90)})

    def test_a_zip_in_a_floppy_in_a_zip_walked_read_only(self):
        os.mkdir("z")
        with open(self.scratch, "wb") as f:
            f.write(module())
        run("zip", "-q", "-j", "dedans.zip", self.scratch)
        inner = os.path.basename(self.scratch)
        self.floppy("disq.img", ["ARCH\\", ("ARCH\\DEDANS.ZIP", open("dedans.zip", "rb").read(), 0),
                                 ("M.COM", module(0x0180), 0)])
        run("zip", "-q", "z/dehors.zip", "disq.img")
        walked = [("z", [line_ok("dehors.zip")]), ("z/dehors.zip", [line_ok("disq.img")]),
                  ("z/dehors.zip\\disq.img", [line_detected("M.COM")]),
                  ("z/dehors.zip\\disq.img\\ARCH", [line_ok("DEDANS.ZIP")]),
                  ("z/dehors.zip\\disq.img\\ARCH\\DEDANS.ZIP", [line_detected(inner)])]
        self.assertEqual(self.brasquel("z"), (report(walked, detected=2), 1, b""))
        word = "z/dehors.zip\\disq.img\\ARCH"
        self.assertEqual(self.brasquel(word)[0], report(walked[3:], detected=1))
        # A file of an image inside an archive is never written: nothing
        # asked, the refusal told.
        with open("z/dehors.zip", "rb") as f:
            before = f.read()
        out, status, err = self.brasquel("z/dehors.zip\\disq.img", "/DEL", keys=b"on")
        self.assertIn(line_detected("M.COM") + IMPOSSIBLE, out)
        self.assertIn(b"suppression impossible de z/dehors.zip\\disq.img\\M.COM : fichier d'une "
                      b"image de disque contenue dans une archive", err)
        with open("z/dehors.zip", "rb") as f:
            self.assertEqual(f.read(), before)

    def test_directories_shared_level_after_level_inside_an_archive_end_in_time(self):
        # D01 to D30, each holding 14 entries of the next: 14^29 directories
        # to a listing that trusts them. Each directory cluster is listed
        # once, and each directory met again is told as the image named
        # alone tells it: the one walker of FAT volumes, wherever they lie.
        levels = ["D%02d" % i for i in range(1, 31)]
        self.floppy("partage.img", [("PROG.COM", module(), 0)] + [d + "\\" for d in levels])
        fat = Fat("partage.img")
        for here, below in zip(levels, levels[1:]):
            base = fat.cluster_at(fat.find(here)[1])
            for i in range(14):
                at = base + 64 + 32 * i
                fat.data[at:at + 32] = (("E%02d" % i).ljust(11).encode() + bytes([DIRECTORY])
                                        + bytes(20))
                struct.pack_into("<H", fat.data, at + 26, fat.find(below)[1])
        fat.save("partage.img")
        os.mkdir("z")
        run("zip", "-q", "z/partage.zip", "partage.img")
        out, status, err = self.brasquel("z")
        self.assertEqual(status, 1)
        self.assertIn(line_detected("PROG.COM"), out)
        self.assertLess(len(out), 200000)
        told = err.decode().splitlines()
        self.assertIn("brasquel: impossible d'explorer z/partage.zip\\partage.img\\D01\\E01 : "
                      "répertoire déjà parcouru (clusters partagés)", told)
        self.assertEqual([line for line in told if not line.endswith(
            " : répertoire déjà parcouru (clusters partagés)")], [])
        alone, alone_status, alone_err = self.brasquel("partage.img")
        self.assertEqual(part_of(out, "z/partage.zip\\partage.img"), part_of(alone, "partage.img"))
        self.assertEqual(err.replace(b"z/partage.zip\\partage.img", b"partage.img"), alone_err)

    def test_a_damaged_image_is_told_alike_wherever_it_lies(self):
        # The one walker of FAT volumes: in a ZIP, in another image, the same
        # lines and the same messages as the image named alone.
        def damaged(name, damage):
            if os.path.exists(name):
                os.remove(name)
            self.floppy(name, [("A.TXT", clean(100), 0), "JEUX\\",
                               ("JEUX\\B.COM", module(0x0358, 5000), 0), "JEUX\\SOUS\\",
                               ("JEUX\\SOUS\\C.TXT", clean(10), 0)])
            fat = Fat(name)
            damage(fat)
            fat.save(name)

        def child(fat, cluster):  # SOUS made to name another directory
            at = fat.find("JEUX\\SOUS")[0]
            struct.pack_into("<H", fat.data, at + 26, cluster)

        cases = [
            ("a file's chain loops onto its first cluster",
             lambda f: f.set_entry(f.find("JEUX\\B.COM")[1], f.find("JEUX\\B.COM")[1]),
             line_read_error("B.COM"), "", 2),
            ("a subdirectory at cluster 0, the root", lambda f: child(f, 0),
             line_detected("B.COM"), "JEUX\\SOUS : le répertoire contient l'un de ses parents", 1),
            ("a subdirectory that is its own parent", lambda f: child(f, f.find("JEUX")[1]),
             line_detected("B.COM"), "JEUX\\SOUS : le répertoire contient l'un de ses parents", 1),
            ("cut inside the root directory",
             lambda f: f.data.__delitem__(slice(f.root_offset + 2 * 32 + 9, None)), b"",
             " : image tronquée ou illisible", 2),
        ]
        os.makedirs("z")
        os.makedirs("o")
        for name, damage, line, message, expected in cases:
            damaged("d.img", damage)
            alone, alone_status, alone_err = self.brasquel("d.img")
            self.assertEqual(alone_status, expected, name)
            self.assertIn(line, alone, name)
            self.assertIn(message.encode(), alone_err, name)
            if os.path.exists("z/d.zip"):
                os.remove("z/d.zip")
            run("zip", "-q", "z/d.zip", "d.img")
            if os.path.exists("o/outer.img"):
                os.remove("o/outer.img")
            Disk.floppy("o/outer.img", 2880).fill([("D.IMG", open_bytes("d.img"), 0)],
                                                  self.scratch)
            for top, inside in (("z", "z/d.zip\\d.img"), ("o", "o/outer.img\\D.IMG")):
                out, status, err = self.brasquel(top)
                self.assertEqual((part_of(out, inside), status),
                                 (part_of(alone, "d.img"), expected), (name, top))
                self.assertEqual(err.replace(b(inside), b"d.img"), alone_err, (name, top))

    def test_links_to_an_archive_and_an_image_are_walked_read_only(self):
        # Met in the walk or typed, a link to a container is walked as the
        # container it names, never written: no question, the reason told;
        # a link to a directory is still a file of its own, never walked.
        os.makedirs("dehors")
        with zipfile.ZipFile("dehors/a.zip", "w") as archive:
            archive.writestr("m.com", module())
        self.floppy("dehors/d.img", [("PROG.COM", module(0x0140), 0), "JEUX\\",
                                     ("JEUX\\JEU.COM", module(), 0)])
        os.mkdir("t")
        for name, target in (("lien.zip", "../dehors/a.zip"), ("lien.img", "../dehors/d.img"),
                             ("rep", "../dehors")):
            os.symlink(target, os.path.join("t", name))
        before = {name: open_bytes("dehors/" + name) for name in ("a.zip", "d.img")}
        refused = IMPOSSIBLE
        zip_part = ("t/lien.zip", [line_detected("m.com") + refused])
        img_parts = [("t/lien.img", [line_detected("PROG.COM") + refused]),
                     ("t/lien.img\\JEUX", [line_detected("JEU.COM") + refused])]
        met = [("t", [line_ok(n) for n in os.listdir("t")])]
        met += [zip_part] + img_parts if os.listdir("t").index("lien.zip") < \
            os.listdir("t").index("lien.img") else img_parts + [zip_part]

        def told(path):
            return ("brasquel: suppression impossible de %s : conteneur atteint par un lien "
                    "symbolique : rien n'est modifié" % path)
        cases = [
            (["t"], met, ["t/lien.zip\\m.com", "t/lien.img\\PROG.COM",
                          "t/lien.img\\JEUX\\JEU.COM"]),
            (["t/lien.img"], img_parts, ["t/lien.img\\PROG.COM", "t/lien.img\\JEUX\\JEU.COM"]),
            (["t/lien.img\\jeux"], [("t/lien.img\\jeux", [line_detected("JEU.COM") + refused])],
             ["t/lien.img\\jeux\\JEU.COM"]),
            (["t/lien.zip"], [("t", [line_ok("lien.zip")]), zip_part], ["t/lien.zip\\m.com"]),
        ]
        for words, parts, paths in cases:
            detected = sum(b"CONTAMINE" in line for _, lines in parts for line in lines)
            out, status, err = self.brasquel(*words, "/DEL", keys=b"oooo")
            self.assertEqual((out, status), (report(parts, OPTION_ON, detected), 1), words)
            self.assertEqual(sorted(err.decode().splitlines()), sorted(told(p) for p in paths),
                             words)
            for name, data in before.items():
                self.assertEqual(open_bytes("dehors/" + name), data, (words, name))
        self.assertTrue(all(os.path.islink(os.path.join("t", n)) for n in os.listdir("t")))

    def test_the_logical_drives_of_an_extended_partition(self):
        os.mkdir("d")
        disk = "d/disque.img"
        parts = Disk.hard_disk(disk, 64, [(16, 16)], logical=[(16, 16), (16, 16)])
        for number, part in zip((1, 5, 6), parts):
            part.fill([("L%d.TXT" % number, clean(100 + number), 0), "JEUX\\",
                       ("JEUX\\P%d.COM" % number, module(), 0)], self.scratch)
        walked = [("d", [line_ok("disque.img")]), (disk, [])]
        for number in (1, 5, 6):
            walked += [("%s\\%d" % (disk, number), [line_ok("L%d.TXT" % number)]),
                       ("%s\\%d\\JEUX" % (disk, number), [line_detected("P%d.COM" % number)])]
        self.assertEqual(self.brasquel("d"), (report(walked, detected=3), 1, b""))
        # Typed back, and DOS's own numbers after ":".
        self.assertEqual(self.brasquel(disk + "\\6\\JEUX")[0], report(walked[-1:], detected=1))
        self.assertEqual(self.brasquel(disk + ":5")[0],
                         report([(disk + ":5", walked[4][1]),
                                 (disk + ":5\\JEUX", walked[5][1])], detected=1))
        _, status, err = self.brasquel(disk + ":7")
        told = ("brasquel: impossible d'explorer %s:7 : les partitions sont numérotées de 1 "
                "à 4, les lecteurs logiques de la partition étendue à partir de 5\n" % disk)
        self.assertEqual((status, err), (2, told.encode()))
        # A removal in a logical drive writes inside that drive alone.
        shutil.copy(disk, "avant.img")
        out, status, _ = self.brasquel(disk + "\\5", "/DEL", keys=b"o")
        self.assertIn(line_detected("P5.COM") + PROMPT + DESTROYED, out)
        start, length = parts[1].offset, 16 << 20
        changed = changed_bytes("avant.img", disk)
        self.assertTrue(changed)
        self.assertEqual({at for at in changed if not start <= at < start + length}, set())
        with open(disk, "rb") as f, open("drive5.img", "wb") as out_file:
            f.seek(start)
            out_file.write(f.read(length))
        run("fsck.fat", "-n", "drive5.img")
        self.assertEqual(Disk(disk, start).files(), {"/L5.TXT": clean(105)})

    def scan(self, *words):
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "rss", BINARY, *words],
                                capture_output=True, timeout=120, start_new_session=True)
        with open("rss") as f:
            self.rss_kib = int(f.read().split()[-1])
        return result.stdout, result.returncode, result.stderr

    def test_a_hard_disk_of_many_logical_drives_in_a_zip_in_flat_memory(self):
        # Three primary partitions and the 64 logical drives that are
        # followed, all the same FAT32 volume, whose 64 files lie each in
        # another block of its 256 KiB table: every drive reads the whole
        # table, which a table in memory for each drive would hold 67 times.
        start, sectors, image = 2048, 36 * 2048, "disque.img"
        with open(image, "wb") as f:
            f.truncate((start + sectors) * 512)
        run("mkfs.fat", "-F", "32", "-s", "1", "--offset", str(start), "-h", str(start), image,
            str(sectors // 2))
        names = ["F%02d.DAT" % i for i in range(64)]
        for i, name in enumerate(names):
            with open(self.scratch, "wb") as f:
                f.write((module() if i == 40 else clean()).ljust(512 * 1024, b"\0"))
            run("mcopy", "-i", "%s@@%d" % (image, start * 512), self.scratch, "::" + name)

        def entry(kind, first, count):
            return struct.pack("<4xB3xII", kind, first, count)

        def table(entries):
            return bytes(446) + b"".join(entries).ljust(64, b"\0") + b"\x55\xaa"

        with open(image, "r+b") as f:
            f.write(table([entry(0x0C, start, sectors)] * 3
                          + [entry(0x05, 1, start + sectors - 1)]))
            for i in range(64):  # the chain of extended boot records, sectors 1 to 64
                f.seek((1 + i) * 512)
                f.write(table([entry(0x0C, start - 1 - i, sectors)]
                              + ([entry(0x05, i + 1, 1)] if i < 63 else [])))
        os.mkdir("d")
        run("zip", "-q", "-0", "d/disque.zip", image)
        top = "d/disque.zip\\" + image
        walked = [("d", [line_ok("disque.zip")]), ("d/disque.zip", [line_ok(image)]), (top, [])]
        drives = [1, 2, 3] + list(range(5, 69))
        lines = [line_detected(n) if n == "F40.DAT" else line_ok(n) for n in names]
        walked += [("%s\\%d" % (top, n), lines) for n in drives]
        out, status, err = self.scan("d")
        self.assertEqual((out, status, err), (report(walked, detected=len(drives)), 1, b""))
        self.assertLess(self.rss_kib, MEMORY_BOUND)

    def test_dos_limits_inside_an_image_wherever_it_lies(self):
        # The same deep tree in an image named, inside a ZIP, and inside
        # another image (named, or met in the host tree): told too long at
        # the same names, "É" one character as in DOS although two bytes in
        # UTF-8.
        self.floppy("deep.img", deep_tree("ETE12345") + deep_tree("ÉTÉ12345"))
        os.mkdir("z")
        run("zip", "-q", "z/deep.zip", "deep.img")
        os.mkdir("o")
        Disk.floppy("o/outer.img", 2880).fill([("DEEP.IMG", open_bytes("deep.img"), 0)],
                                              self.scratch)
        direct = part_of(self.brasquel("deep.img")[0], "deep.img")
        self.assertEqual(direct.count("chemin trop long".encode()), 18)
        self.assertEqual(direct.count(b"FICHIER CONTAMINE"), 10)
        for word, top in (("z", "z/deep.zip\\deep.img"),
                          ("z/deep.zip\\deep.img", "z/deep.zip\\deep.img"),
                          ("o", "o/outer.img\\DEEP.IMG"),
                          ("o/outer.img\\DEEP.IMG", "o/outer.img\\DEEP.IMG")):
            out, status, err = self.brasquel(word)
            self.assertEqual((part_of(out, top), status, err), (direct, 1, b""), word)
        # Typed down to a directory in the image, "/" as good as "\\", also
        # one too deep to be walked.
        deep = "\\ÉTÉ12345\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\"
        for start, too_long in (("\\ÉTÉ12345", 9), (deep + "GGG", 0), (deep + "GGGG", 1)):
            below = part_of(self.brasquel("deep.img" + start)[0], "deep.img" + start)
            self.assertEqual(below.count("chemin trop long".encode()), too_long, start)
            for word in ("z/deep.zip\\deep.img" + start,
                         "z/deep.zip/deep.img" + start.replace("\\", "/"),
                         "o/outer.img\\DEEP.IMG" + start):
                self.assertEqual(part_of(self.brasquel(word)[0], word), below, word)
        # A logical drive of a hard disk: "A:" is the partition, in the host
        # tree (a drive) and inside a ZIP alike.
        os.mkdir("h")
        parts = Disk.hard_disk("h/hd.img", 34, [(16, 16)], logical=[(16, 16)])
        parts[1].fill(deep_tree("ÉTÉ12345"), self.scratch)
        os.chdir("h")
        run("zip", "-q", "../z/hd.zip", "hd.img")
        os.chdir(self.tmp)
        drive = part_of(self.brasquel("h")[0], "h/hd.img\\5")
        self.assertEqual(drive.count("chemin trop long".encode()), 9)
        self.assertEqual(part_of(self.brasquel("z/hd.zip")[0], "z/hd.zip\\hd.img\\5"), drive)

    def test_an_archive_in_an_image_keeps_the_archives_limits(self):
        # Below a ZIP in a drive, paths longer than DOS's: the ZIP's own
        # levels are walked as anywhere else, from its first directory on.
        # Its names are UTF-8 as stored, in the headers too.
        long_name = "été" + "r" * 70
        with zipfile.ZipFile("a.zip", "w") as archive:
            archive.writestr(long_name + "/dedans.com", module())
        os.mkdir("d")
        self.floppy("d/f.img", ["JEUX\\", ("JEUX\\A.ZIP", open_bytes("a.zip"), 0)])
        inside = "d/f.img\\JEUX\\A.ZIP"
        walked = [("d", [line_ok("f.img")]), ("d/f.img", []), ("d/f.img\\JEUX", [line_ok("A.ZIP")]),
                  (inside, []), (inside + "\\" + long_name, [line_detected("dedans.com")])]
        self.assertEqual(self.brasquel("d"), (report(walked, detected=1), 1, b""))
        # Typed through the drive into the ZIP.
        self.assertEqual(self.brasquel(inside), (report(walked[3:], detected=1), 1, b""))


if __name__ == "__main__":
    unittest.main()
