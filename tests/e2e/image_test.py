"""image_test.py: disk images as drives: partitions, FAT32, start directories,
files that are no image, removals inside an image, hostile images."""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from harness import (BANNER, BINARY, DESTROYED, FAULTS_BINARY, OPTION_ABSENT, OPTION_ON,
                     PROMPT, clean, failure_warning, header, line_detected, line_ok,
                     line_open_error, line_read_error, module, summary)
from images import HIDDEN, READ_ONLY, SYSTEM, DIRECTORY, Disk, Fat, run

def report(top, directories, option=OPTION_ABSENT, detected=0):
    """The whole report: (path below the top, [lines]) for each directory."""
    body = b"".join(header(top + suffix) + b"".join(lines) for suffix, lines in directories)
    checked = sum(len(lines) for _, lines in directories)
    return BANNER + option + body + summary(checked, detected)


class ImageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-image-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.scratch = os.path.join(self.tmp, "scratch")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def brasquel(self, *words, keys=b"", binary=BINARY, env=None, timeout=30):
        result = subprocess.run([binary, *words], input=keys, capture_output=True,
                                timeout=timeout, start_new_session=True, env=env)
        return result.stdout, result.returncode, result.stderr


class Recognition(ImageTest):
    def test_partitions_fat32_and_start_directories(self):
        contents = ["JEUX\\", ("PROG.COM", module(), HIDDEN), ("LISEZ.TXT", clean(3000), 0),
                    ("JEUX\\JEU1.EXE", clean(700), 0), "JEUX\\CAFÉ\\",
                    ("JEUX\\CAFÉ\\ÉTÉ.COM", module(0x0150), 0)]
        disk = self.path("disque.img")
        fat16, fat32 = Disk.hard_disk(disk, 64, [(16, 16), (32, 40)])
        for part in (fat16, fat32):
            part.fill(contents, self.scratch)
        self.assertEqual(Fat(disk, fat32.offset).bits, 32)
        self.assertEqual(Fat(disk, fat16.offset).bits, 16)

        def volume(below=""):
            return [(below, [line_detected("PROG.COM"), line_ok("LISEZ.TXT")]),
                    (below + "\\JEUX", [line_ok("JEU1.EXE")]),
                    (below + "\\JEUX\\CAFÉ", [line_detected("ÉTÉ.COM")])]

        for word in (disk + ":1", disk + ":2"):
            out, status, err = self.brasquel(word)
            self.assertEqual((out, status, err), (report(word, volume(), detected=2), 1, b""),
                             word)
        # Typed whole, a hard disk is walked whole, as when the walk meets it:
        # each FAT partition a directory named by its number.
        out, status, err = self.brasquel(disk)
        self.assertEqual((out, status, err), (report(disk, [("", [])] + volume("\\1")
                                                     + volume("\\2"), detected=4), 1, b""))
        # A start directory, typed in any case; the header shows it as typed.
        word = disk + ":2\\jeux\\café"
        out, status, _ = self.brasquel(word)
        self.assertEqual(out, report(word, [("", [line_detected("ÉTÉ.COM")])], detected=1))
        for word, reason in ((disk + ":2\\NULLE", b"introuvable"),
                             (disk + ":2\\\\JEUX", b"chemin invalide")):
            out, status, err = self.brasquel(word)
            self.assertEqual((out, status), (report(word, [("", [])]), 2), word)
            self.assertIn(reason, err)
        # A file of the image typed names that file alone, under its directory.
        word = disk + ":2\\lisez.txt"
        out, status, err = self.brasquel(word)
        self.assertEqual((out, status, err), (report(disk + ":2", [("", [line_ok("LISEZ.TXT")])]),
                                              0, b""))

    def test_what_is_no_image_is_probed_as_a_file(self):
        floppy = Disk.floppy(self.path("base.img"), 360)
        with open(floppy.path, "rb") as f:
            good = f.read()

        def patched(offset, data):
            return good[:offset] + data + good[offset + len(data):]

        cases = {
            "texte.img": b"Ceci n'est pas une disquette.\n" * 40,
            "zeros.img": bytes(510) + b"\x55\xAA" + bytes(4096),
            "signature.img": patched(510, b"\x00\x00"),
            "secteur1000.img": patched(11, struct.pack("<H", 1000)),
            "secteur256.img": patched(11, struct.pack("<H", 256)),
            "cluster3.img": patched(13, b"\x03"),
            "reserve0.img": patched(14, b"\x00\x00"),
            "fat0.img": patched(16, b"\x00"),
            "fat5.img": patched(16, b"\x05"),
            "racine0.img": patched(17, b"\x00\x00"),
            "media.img": patched(21, b"\x12"),
            "total0.img": patched(19, b"\x00\x00"),
            "tablefat0.img": patched(22, b"\x00\x00"),
            "hors.img": patched(22, struct.pack("<H", 0x7000)),
            "court.img": good[:1024],
        }
        for name, data in cases.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
            out, status, err = self.brasquel(self.path(name))
            self.assertEqual((out, status, err), (report(self.tmp, [("", [line_ok(name)])]), 0, b""),
                             name)
            # With a partition or a directory named, the reason is told once.
            # A sector that holds 0x55 0xAA but no boot sector is read as a
            # partition table: partition 1 is then what holds no FAT.
            table = data[510:512] == b"\x55\xAA"
            for word, reason in ((":1", "la partition 1 ne contient pas de système de fichiers"
                                  " FAT" if table else "n'est pas une image FAT"),
                                 ("\\JEUX", "n'est pas une image FAT")):
                word = self.path(name) + word
                out, status, err = self.brasquel(word)
                self.assertEqual((out, status, err.decode()), (report(word, [("", [])]), 2,
                                 "brasquel: impossible d'explorer %s : %s\n" % (word, reason)),
                                 word)

    def test_image_is_opened_for_writing_only_with_removal(self):
        disk = Disk.floppy(self.path("a.img"))
        disk.fill([("PROG.COM", module(), 0)], self.scratch)
        with open(disk.path, "rb") as f:
            before = f.read()
        for words, keys, mode in ((["x"], b"", "O_RDONLY"), (["/DEL"], b"n", "O_RDWR")):
            trace = self.path("trace")
            subprocess.run(["strace", "-f", "-e", "trace=openat", "-o", trace, BINARY,
                            disk.path, *words], input=keys, capture_output=True, timeout=60)
            with open(trace) as f:
                opens = [line for line in f if disk.path in line]
            self.assertEqual(len(opens), 1, opens)
            self.assertIn(mode, opens[0])
        with open(disk.path, "rb") as f:
            self.assertEqual(f.read(), before)  # answered n: nothing written


class Removal(ImageTest):
    def floppy(self, contents, kilobytes=1440):
        if os.path.exists(self.path("a.img")):
            os.remove(self.path("a.img"))
        disk = Disk.floppy(self.path("a.img"), kilobytes)
        disk.fill(contents, self.scratch)
        return disk

    def test_attributes_long_modules_and_long_names(self):
        tail = bytes(range(256)) * 12
        long_module = module(0x0140, 2048) + tail
        names = [("M1.COM", READ_ONLY), ("M2.COM", HIDDEN), ("M3.COM", SYSTEM),
                 ("M4.COM", READ_ONLY | HIDDEN | SYSTEM)]
        disk = self.floppy([("GARDE.TXT", clean(1000), READ_ONLY)]
                           + [(n, module(), a) for n, a in names]
                           + [("LONG.COM", long_module, 0), ("Un nom long.com", module(), 0)])
        before = Fat(disk.path)
        _, long_first, _ = before.find("LONG.COM")
        long_chain = before.chain(long_first)
        pieces = [at for at in before.directory_offsets()
                  if before.data[at + 11] == 0x0F and before.data[at] != 0xE5]
        self.assertEqual(len(pieces), 2)  # "Un nom long.com" takes two

        out, status, err = self.brasquel(disk.path, "/DEL", keys=b"oooooo")
        modules = [n for n, _ in names] + ["LONG.COM", "UNNOML~1.COM"]
        self.assertEqual(out, report(disk.path, [("", [line_ok("GARDE.TXT")] + [
            line_detected(n) + PROMPT + DESTROYED for n in modules])],
            OPTION_ON, detected=len(modules)))
        self.assertEqual((status, err), (1, b""))
        run("fsck.fat", "-n", disk.path)
        self.assertEqual(disk.files(), {"/GARDE.TXT": clean(1000)})

        after = Fat(disk.path)
        for name, attributes in names:
            at, _, _ = after.find(name, deleted=True)
            was = before.data[before.find(name)[0] + 11]
            self.assertEqual(was & 0x07, attributes)
            self.assertEqual(after.data[at + 11], was & ~READ_ONLY, name)
        # The long module: its first 2,048 bytes zero, its tail kept, in
        # clusters freed in both FATs.
        data = after.read(long_chain)[:len(long_module)]
        self.assertEqual(data, bytes(2048) + tail)
        for copy in range(after.fats):
            self.assertEqual([after.entry(c, copy) for c in long_chain], [0] * len(long_chain))
        for at in pieces:
            self.assertEqual(after.data[at], 0xE5)

    def test_short_module_grows_as_far_as_the_disk_has_room(self):
        for full in (False, True):
            disk = self.floppy([("PROG.COM", module(), 0), ("AUTRE.TXT", clean(600), 0)])
            if full:
                fat = Fat(disk.path)
                free = sum(fat.entry(c) == 0 for c in range(2, 2849))
                disk.fill([("PLEIN.DAT", bytes(free * 512), 0)], self.scratch)
            env = dict(os.environ, BRASQUEL_FAULTS="delete:PROG.COM")
            out, status, _ = self.brasquel(disk.path, "/DEL", keys=b"o", binary=FAULTS_BINARY,
                                           env=env)
            self.assertIn(failure_warning("PROG.COM"), out)
            run("fsck.fat", "-n", disk.path)
            files = disk.files()
            grown = 512 if full else 2048
            self.assertEqual(files["/PROG.COM"], bytes(grown), full)
            self.assertEqual(files["/AUTRE.TXT"], clean(600))

    def test_damaged_chains_are_never_written(self):
        def longer_than_its_chain(fat, first):
            fat.set_entry(first, 0xFFF)

        def looping(fat, first):
            fat.set_entry(fat.chain(first)[-1], first)

        def into_a_bad_cluster(fat, first):
            fat.set_entry(fat.chain(first)[1], 0xFF7)

        def shared(fat, first):  # cut short so that its tail lies in another file
            fat.set_entry(fat.chain(first)[1], fat.find("AUTRE.TXT")[1])

        for damage in (longer_than_its_chain, looping, into_a_bad_cluster, shared):
            disk = self.floppy([("PROG.COM", module(0x0140, 3000), 0),
                                ("AUTRE.TXT", clean(1000), 0)])
            fat = Fat(disk.path)
            damage(fat, fat.find("PROG.COM")[1])
            fat.save(disk.path)
            out, status, _ = self.brasquel(disk.path, "/DEL", keys=b"o")
            self.assertEqual(out, report(disk.path, [("", [
                line_detected("PROG.COM") + PROMPT + failure_warning("PROG.COM"),
                line_ok("AUTRE.TXT")])], OPTION_ON, detected=1), damage.__name__)
            with open(disk.path, "rb") as f:
                self.assertEqual(f.read(), fat.data, damage.__name__)

    def test_removal_in_a_fat32_partition(self):
        disk = self.path("disque.img")
        _, fat32 = Disk.hard_disk(disk, 56, [(16, 16), (32, 36)])
        fat32.fill(["JEUX\\", ("JEUX\\PROG.COM", module(), 0), ("JEUX\\Jeu long.com", module(), 0),
                    ("JEUX\\GARDE.TXT", clean(5000), 0)], self.scratch)
        out, status, err = self.brasquel(disk + ":2", "/DEL", keys=b"oo")
        self.assertEqual(out, report(disk + ":2", [("", []), ("\\JEUX", [
            line_detected("PROG.COM") + PROMPT + DESTROYED,
            line_detected("JEULON~1.COM") + PROMPT + DESTROYED, line_ok("GARDE.TXT")])],
            OPTION_ON, detected=2))
        self.assertEqual(fat32.files(), {"/JEUX/GARDE.TXT": clean(5000)})
        # fsck.fat reads a file system from the start of a file: the partition alone.
        with open(disk, "rb") as f:
            f.seek(fat32.offset)
            partition = f.read(36 << 20)
        with open(self.path("partition.img"), "wb") as f:
            f.write(partition)
        run("fsck.fat", "-n", self.path("partition.img"))


class Hostile(ImageTest):
    """Each damage: the whole report, in bounded time, and what stderr tells."""

    FILLERS = ["F%02d" % i for i in range(1, 31)]  # with "." and "..": two clusters

    def base(self):
        if os.path.exists(self.path("a.img")):
            os.remove(self.path("a.img"))
        disk = Disk.floppy(self.path("a.img"))
        disk.fill([("A.TXT", clean(100), 0), "JEUX\\", ("B.COM", module(0x0358, 5000), 0)]
                  + [("JEUX\\" + n, clean(10), 0) for n in self.FILLERS], self.scratch)
        fat = Fat(disk.path)
        self.assertEqual(len(fat.chain(fat.find("JEUX")[1])), 2)
        return disk, fat

    def test_table_of_damages(self):
        fillers = [line_ok(n) for n in self.FILLERS]

        def jeux_cluster(fat, index):
            return fat.chain(fat.find("JEUX")[1])[index]

        def set_field(fat, path, offset, data):
            at = fat.find(path)[0]
            fat.data[at + offset:at + offset + len(data)] = data

        def child(fat, name, cluster):  # F30's entry made a subdirectory
            at = fat.find("JEUX\\F30")[0]
            fat.data[at:at + 11] = name.ljust(11).encode()
            fat.data[at + 11] = DIRECTORY
            struct.pack_into("<H", fat.data, at + 26, cluster)

        normal = [line_ok("A.TXT"), line_detected("B.COM")]
        cases = [
            ("directory chain loops",
             lambda f: f.set_entry(jeux_cluster(f, 1), jeux_cluster(f, 0)),
             [("", normal), ("\\JEUX", fillers)], 1, b"interrompue", b"en boucle"),
            ("directory chain leaves the volume",
             lambda f: f.set_entry(jeux_cluster(f, 0), 0xF00),
             [("", normal), ("\\JEUX", fillers[:14])], 1, b"interrompue", b"rompue"),
            ("directory chain runs into a free cluster",
             lambda f: f.set_entry(jeux_cluster(f, 0), 0),
             [("", normal), ("\\JEUX", fillers[:14])], 1, b"interrompue", b"rompue"),
            ("directory contains itself",
             lambda f: child(f, "BOUCLE", jeux_cluster(f, 0)),
             [("", normal), ("\\JEUX", fillers[:29]), ("\\JEUX\\BOUCLE", [])], 1,
             b"impossible d'explorer", b"l'un de ses parents"),
            ("directory contains the root",
             lambda f: child(f, "RACINE", 0),
             [("", normal), ("\\JEUX", fillers[:29]), ("\\JEUX\\RACINE", [])], 1,
             b"impossible d'explorer", b"l'un de ses parents"),
            ("file chain cut before its marker",
             lambda f: f.set_entry(f.find("B.COM")[1], 0xFF7),
             [("", [line_ok("A.TXT"), line_read_error("B.COM")]), ("\\JEUX", fillers)], 2,
             b"", b""),
            ("file chain loops onto its first cluster",
             lambda f: f.set_entry(f.find("B.COM")[1], f.find("B.COM")[1]),
             [("", [line_ok("A.TXT"), line_read_error("B.COM")]), ("\\JEUX", fillers)], 2,
             b"", b""),
            ("size larger than the chain",
             lambda f: set_field(f, "B.COM", 28, struct.pack("<I", 0xFFFFFFFF)),
             [("", normal), ("\\JEUX", fillers)], 1, b"", b""),
            ("first cluster outside the volume",
             lambda f: set_field(f, "A.TXT", 26, struct.pack("<H", 0xFF0)),
             [("", [line_open_error("A.TXT"), line_detected("B.COM")]), ("\\JEUX", fillers)],
             1, b"", b""),
            ("image cut where its data begins",
             lambda f: f.data.__delitem__(slice(f.data_offset, None)),
             [("", [line_open_error("A.TXT"), line_open_error("B.COM")]), ("\\JEUX", [])],
             2, b"interrompue", b"tronqu"),
            ("image cut inside its root directory",
             lambda f: f.data.__delitem__(slice(f.root_offset + 3 * 32 + 5, None)),
             [("", [line_open_error("A.TXT")]), ("\\JEUX", [])], 2, b"interrompue", b"tronqu"),
            ("control bytes in a name",
             lambda f: set_field(f, "A.TXT", 0, b"\x1b[2J\x07   "),
             [("", [line_ok("←[2J•.TXT"), line_detected("B.COM")]), ("\\JEUX", fillers)],
             1, b"", b""),
        ]
        for name, damage, directories, status, what, reason in cases:
            disk, fat = self.base()
            damage(fat)
            fat.save(disk.path)
            detected = sum(line.endswith(b"CONTAMINE !") for _, lines in directories
                           for line in lines)
            out, got_status, err = self.brasquel(disk.path, timeout=10)
            self.assertEqual(out, report(disk.path, directories, detected=detected), name)
            self.assertEqual(got_status, status, name)
            if what:
                self.assertTrue(err.startswith(b"brasquel: "), name)
                self.assertIn(what, err, name)
                self.assertIn(reason, err, name)
            else:
                self.assertEqual(err, b"", name)


class Protection(ImageTest):
    """What a removal may write: nothing that another entry, another
    partition or a protected file holds."""

    def floppy(self, contents, name="a.img", options=()):
        disk = Disk(self.path(name))
        run("mkfs.fat", "-C", *options, disk.path, "1440")
        disk.fill(contents, self.scratch)
        return disk

    def removal(self, word, keys=b"o"):
        return self.brasquel(word, "/DEL", keys=keys)

    def test_cross_linked_modules_are_not_written(self):
        def file_into_module(fat, module):  # AUTRE.TXT's tail is the module's
            fat.set_entry(fat.chain(fat.find("AUTRE.TXT")[1])[0], module[2])

        def nested_file_starts_in_module(fat, module):
            at = fat.find("JEUX\\JEU.TXT")[0]
            struct.pack_into("<H", fat.data, at + 26, module[3])

        def directory_chain_into_module(fat, module):
            fat.set_entry(fat.chain(fat.find("JEUX")[1])[-1], module[4])

        for damage in (file_into_module, nested_file_starts_in_module,
                       directory_chain_into_module):
            if os.path.exists(self.path("a.img")):
                os.remove(self.path("a.img"))
            disk = self.floppy([("PROG.COM", module(0x0140, 3000), 0),
                                ("AUTRE.TXT", clean(1000), 0), "JEUX\\",
                                ("JEUX\\JEU.TXT", clean(100), 0)])
            fat = Fat(disk.path)
            damage(fat, fat.chain(fat.find("PROG.COM")[1]))
            fat.save(disk.path)
            out, status, err = self.removal(disk.path)
            self.assertIn(line_detected("PROG.COM") + PROMPT + failure_warning("PROG.COM"),
                          out, damage.__name__)
            self.assertEqual(err.decode(), "brasquel: suppression refusée de %s\\PROG.COM : "
                             "chaîne de clusters partagée avec un autre fichier\n" % disk.path,
                             damage.__name__)
            with open(disk.path, "rb") as f:
                self.assertEqual(f.read(), fat.data, damage.__name__)
        # A sound volume, "." and ".." and the module's own entry included, is
        # no reason to refuse.
        os.remove(self.path("a.img"))
        disk = self.floppy([("PROG.COM", module(0x0140, 3000), 0), "JEUX\\", "JEUX\\SOUS\\",
                            ("JEUX\\SOUS\\M.COM", module(), 0), ("AUTRE.TXT", clean(100), 0)])
        out, status, err = self.removal(disk.path, keys=b"oo")
        self.assertEqual((out.count(DESTROYED), err), (2, b""))
        run("fsck.fat", "-n", disk.path)

    def test_a_partition_ends_where_its_entry_ends(self):
        disk = self.path("disque.img")
        first, second = Disk.hard_disk(disk, 56, [(32, 34), (16, 16)])
        fat = Fat(disk, first.offset)
        total = struct.unpack_from("<I", fat.data, first.offset + 32)[0]
        data_sectors = (fat.data_offset - first.offset) // 512
        clusters = total - data_sectors
        capacity = fat.fat_size // 4 - 2
        self.assertGreater(capacity, clusters + 3)  # room in the table for a lie
        # The real partition full but for the module, which can only grow beyond it.
        free = sum(fat.entry(c) == 0 for c in range(2, clusters + 2))
        first.fill([("PROG.COM", module(), 0), ("PLEIN.DAT", bytes((free - 1) * 512), 0)],
                   self.scratch)
        with open(disk, "r+b") as f:
            f.seek(first.offset + 32)
            f.write(struct.pack("<I", data_sectors + capacity))
            f.seek(second.offset)
            before = f.read(16 << 20)
        out, status, err = self.removal(disk + ":1")
        self.assertIn(line_detected("PROG.COM") + PROMPT + DESTROYED, out)
        with open(disk, "rb") as f:
            f.seek(second.offset)
            self.assertEqual(f.read(16 << 20), before)
    def test_a_file_without_write_bits_is_a_protected_diskette(self):
        disk = self.floppy([("PROG.COM", module(), 0), ("M.COM", module(), 0)])
        os.chmod(disk.path, 0o444)
        with open(disk.path, "rb") as f:
            before = f.read()
        out, status, err = self.removal(disk.path, keys=b"oo")
        for name in ("PROG.COM", "M.COM"):
            self.assertIn(line_detected(name) + PROMPT + failure_warning(name), out)
        with open(disk.path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_host_path_comes_before_an_image_path(self):
        disk = self.floppy([("JEUX\\", ), ] if False else ["JEUX\\", ("JEUX\\PROG.COM", module(), 0)],
                           name="disque.img")
        with open(disk.path, "rb") as f:
            before = f.read()
        host = self.path("disque.img\\JEUX")
        os.mkdir(host)
        with open(os.path.join(host, "HOTE.COM"), "wb") as f:
            f.write(module())
        out, status, err = self.removal(host)
        self.assertEqual(out, report(host, [("", [line_detected("HOTE.COM") + PROMPT +
                                                  DESTROYED])], OPTION_ON, detected=1))
        self.assertEqual((os.listdir(host), err), ([], b""))
        with open(disk.path, "rb") as f:
            self.assertEqual(f.read(), before)
        # A word that runs through no file at all is the host's, silently.
        word = self.path("absent.img\\JEUX")
        _, _, err = self.brasquel(word)
        self.assertEqual(err, b"brasquel: impossible d'explorer %s : n'existe pas\n" % word.encode())

    def test_three_and_four_fat_copies(self):
        for copies in ("3", "4"):
            if os.path.exists(self.path("a.img")):
                os.remove(self.path("a.img"))
            disk = self.floppy([("PROG.COM", module(0x0140, 3000), 0),
                                ("AUTRE.TXT", clean(100), 0)], options=("-f", copies))
            before = Fat(disk.path)
            self.assertEqual(before.fats, int(copies))
            chain = before.chain(before.find("PROG.COM")[1])
            out, status, err = self.removal(disk.path)
            self.assertEqual(out, report(disk.path, [("", [
                line_detected("PROG.COM") + PROMPT + DESTROYED, line_ok("AUTRE.TXT")])],
                OPTION_ON, detected=1), copies)
            after = Fat(disk.path)
            for copy in range(after.fats):
                self.assertEqual([after.entry(c, copy) for c in chain], [0] * len(chain))
                self.assertEqual(after.data[after.fat_offset + copy * after.fat_size:][:after.fat_size],
                                 after.data[after.fat_offset:][:after.fat_size], copy)
            # fsck.fat knows two copies at most; mtools reads any number.
            self.assertEqual(disk.files(), {"/AUTRE.TXT": clean(100)})

    def test_a_write_error_leaves_the_volume_as_it_was(self):
        mount = self.path("petit")
        os.mkdir(mount)
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            self.skipTest("no small file system can be mounted here: %s" % error)
        self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
        image = os.path.join(mount, "a.img")
        run("mkfs.fat", "-C", image, "1440")
        fat = Fat(image)
        # The module's one cluster ends a page, so that its growth needs pages
        # that the full file system no longer has.
        page = 4096
        filler = (page - (fat.data_offset + 512) % page) % page // 512
        disk = Disk(image)
        disk.fill(([("AVANT.DAT", clean(filler * 512), 0)] if filler else [])
                  + [("PROG.COM", module(), 0)], self.scratch)
        at = Fat(image).cluster_at(Fat(image).find("PROG.COM")[1]) + 512
        self.assertEqual(at % page, 0)
        run("fallocate", "-p", "-o", str(at), "-l", str(os.path.getsize(image) - at), image)
        descriptor = os.open(os.path.join(mount, "plein"), os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(descriptor, bytes(page)) == page:
                pass
        except OSError:
            pass
        os.close(descriptor)
        check = subprocess.run(["fsck.fat", "-n", image], capture_output=True)
        out, status, err = self.removal(image)
        self.assertIn(line_detected("PROG.COM") + PROMPT, out)
        self.assertEqual(os.path.getsize(image), 1440 * 1024)
        after = subprocess.run(["fsck.fat", "-n", image], capture_output=True)
        # The module deleted, its one cluster freed, nothing to mend.
        freed = check.stdout.replace(b"2 files, 7/", b"1 files, 6/")
        self.assertIn(b"2 files, 7/", check.stdout)
        self.assertEqual((after.returncode, after.stdout), (0, freed))
    def test_start_up_words_and_their_messages(self):
        disk = self.path("été.img")
        fat16, other = Disk.hard_disk(disk, 40, [(16, 16), (16, 16)])
        fat16.fill(["JEUX\\", ("JEUX\\JEU.COM", module(), 0), "JEUX\\SOUS\\",
                    ("JEUX\\SOUS\\B.TXT", clean(10), 0)], self.scratch)
        with open(disk, "r+b") as f:  # partition 2 no longer FAT
            f.seek(other.offset)
            f.write(bytes(512))
        floppy = self.floppy([("A.TXT", clean(10), 0)], name="disquette.img")
        numbered = "les partitions sont numérotées de 1 à 4"
        for word, reason in ((disk + ":0", numbered), (disk + ":5", numbered),
                             (disk + ":x", numbered),
                             (floppy.path + ":1", "l'image n'a pas de table de partitions"),
                             (disk + ":2", "la partition 2 ne contient pas de système de"
                              " fichiers FAT")):
            out, status, err = self.brasquel(word)
            self.assertEqual((out, status, err.decode()), (report(word, [("", [])]), 2,
                             "brasquel: impossible d'explorer %s : %s\n" % (word, reason)))
        # "\" alone is the root, and "/" serves as "\" inside the image; the
        # report shows the word as typed.
        # On a hard disk "\\" alone is the whole disk, and a directory that
        # names no partition is looked for in the first.
        jeux = [("", [line_detected("JEU.COM")]), ("\\SOUS", [line_ok("B.TXT")])]
        for word, directories in ((disk + "\\", [("", []), ("\\1", [])]
                                   + [("\\1\\JEUX" + d, lines) for d, lines in jeux]),
                                  (disk + "/jeux", jeux), (disk + ":1/JEUX/", jeux),
                                  (disk + "\\1\\JEUX", jeux)):
            out, status, err = self.brasquel(word)
            self.assertEqual((out, status, err), (report(word, directories, detected=1), 1, b""))

    def test_a_start_directory_is_counted_in_dos_characters(self):
        # The same tree under ETE and under ÉTÉ: DOS's limits fall at the same
        # depth, although "É" takes two bytes in UTF-8.
        deep = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE"
        names = ["F" * n for n in range(1, 9)]
        contents = []
        for top in ("ETE12345", "ÉTÉ12345"):
            contents += [top + "\\"] + [top + "\\" + deep[:i + 8] + "\\"
                                        for i in range(0, len(deep), 9)]
            contents += [top + "\\" + deep + "\\" + n + "\\" for n in names]
        disk = self.floppy(contents)
        plain, _, plain_err = self.brasquel(disk.path + "\\ETE12345")
        accented, _, accented_err = self.brasquel(disk.path + "\\ÉTÉ12345")
        self.assertIn("chemin trop long".encode(), plain)
        self.assertEqual(accented.decode().replace("ÉTÉ", "ETE"), plain.decode())
        self.assertEqual(accented_err.decode().replace("ÉTÉ", "ETE"), plain_err.decode())
    def test_an_image_that_shrinks_while_the_question_waits_is_not_grown(self):
        disk = self.floppy([("PROG.COM", module(), 0)])
        fat = Fat(disk.path)
        end = fat.cluster_at(fat.find("PROG.COM")[1]) + 512  # the module's cluster ends it
        process = subprocess.Popen([BINARY, disk.path, "/DEL"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = b""
        while not seen.endswith(PROMPT):
            byte = process.stdout.read(1)
            self.assertTrue(byte, seen)
            seen += byte
        os.truncate(disk.path, end)
        out, _ = process.communicate(b"o", timeout=30)
        self.assertEqual(os.path.getsize(disk.path), end)
        self.assertIn(DESTROYED, out)
    def test_the_check_ends_on_directories_shared_level_after_level(self):
        # D01 to D30, each holding 14 entries of the next: 14^29 directories
        # to a walk that trusts them. The check stops within the volume's
        # clusters and refuses: such a volume is cross-linked.
        levels = ["D%02d" % i for i in range(1, 31)]
        disk = self.floppy([("PROG.COM", module(), 0)] + [d + "\\" for d in levels])
        fat = Fat(disk.path)
        for here, below in zip(levels, levels[1:]):
            base = fat.cluster_at(fat.find(here)[1])
            for i in range(14):
                at = base + 64 + 32 * i
                fat.data[at:at + 32] = ("E%02d" % i).ljust(11).encode() + bytes([DIRECTORY]) + bytes(20)
                struct.pack_into("<H", fat.data, at + 26, fat.find(below)[1])
        fat.save(disk.path)
        errors = open(self.path("erreurs"), "w+b")
        self.addCleanup(errors.close)
        process = subprocess.Popen([BINARY, disk.path, "/DEL"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=errors)
        self.addCleanup(process.kill)
        process.stdin.write(b"o")
        process.stdin.close()
        seen, wanted = b"", PROMPT + failure_warning("PROG.COM")
        deadline = time.monotonic() + 10
        while wanted not in seen and time.monotonic() < deadline:
            byte = process.stdout.read(1)
            if not byte:
                break
            seen += byte
        process.kill()  # the walk itself is not this test's
        process.wait()
        self.assertIn(wanted, seen)
        errors.seek(0)
        self.assertEqual(errors.read().decode().split("\n")[0],
                         "brasquel: suppression refusée de %s\\PROG.COM : clusters partagés "
                         "entre plusieurs fichiers du volume" % disk.path)
        with open(disk.path, "rb") as f:
            self.assertEqual(f.read(), fat.data)

class Bounded(ImageTest):
    """Images whose walk once grew without bound: each ends in bounded time
    and memory, every directory cluster listed once."""

    # Peak memory in KiB that a sound run stays under; far above it, a walk
    # that grows with the volume or with its paths.
    LIMIT = (96 if os.environ.get("BRASQUEL_SANITIZED") == "1" else 16) << 10

    def peak(self, *words, timeout=30):
        """The report, status, error stream and peak resident memory (KiB) of
        a run, killed after `timeout` seconds. Measured by time(1): a child of
        this process would count the pages it shared before its exec."""
        measure = self.path("rss")
        with open(self.path("out"), "wb") as out, open(self.path("err"), "wb") as err:
            child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", measure, BINARY, *words],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     start_new_session=True)
            try:
                status = child.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, 9)
                child.wait()
                self.fail("no end within %d s" % timeout)
        with open(self.path("out"), "rb") as f, open(self.path("err"), "rb") as g, \
                open(measure) as m:
            return f.read(), status, g.read(), int(m.read().split()[-1])

    def test_directories_that_share_their_clusters(self):
        # Fourteen entries a level, all naming the next level's one cluster,
        # twenty levels deep: 14^20 directories as paths, 20 as clusters.
        disk = Disk.floppy(self.path("a.img"))
        fat = Fat(disk.path)
        names, depth = "ABCDEFGHIJKLMN", 20
        first = 2

        def entry(name, cluster):
            raw = bytearray(32)
            raw[0:11] = name.ljust(11).encode()
            raw[11] = DIRECTORY
            struct.pack_into("<H", raw, 26, cluster)
            return raw

        def subdirectories(cluster):
            return b"".join(entry(n, cluster) for n in names)

        at = fat.root_offset
        fat.data[at:at + 32 * len(names)] = subdirectories(first)
        for level in range(depth):
            cluster = first + level
            below = subdirectories(cluster + 1) if level < depth - 1 else b""
            body = entry(".", cluster) + entry("..", cluster - 1 if level else 0) + below
            fat.data[fat.cluster_at(cluster):fat.cluster_at(cluster) + len(body)] = body
            fat.set_entry(cluster, 0xFFF)
        fat.save(disk.path)

        expected, told = [], []

        def walk(path, level):
            expected.append(header(path))
            if level == depth:
                return
            for i, name in enumerate(names):
                if i == 0:
                    walk(path + "\\" + name, level + 1)
                else:
                    expected.append(header(path + "\\" + name))
                    told.append(path + "\\" + name)

        walk(disk.path, 0)
        out, status, err, kilobytes = self.peak(disk.path, timeout=10)
        self.assertEqual(out, BANNER + OPTION_ABSENT + b"".join(expected) + summary(0, 0))
        self.assertEqual(status, 2)
        self.assertEqual(err.decode().splitlines(), [
            "brasquel: impossible d'explorer %s : répertoire déjà parcouru (clusters partagés)"
            % path for path in told])
        self.assertLess(kilobytes, self.LIMIT)

    def test_a_two_terabyte_volume_in_little_memory(self):
        # A sparse image: only what mkfs.fat and mcopy write takes room.
        image = self.path("grand.img")
        with open(image, "wb") as f:
            f.truncate(2 << 40)
        run("mkfs.fat", "-F", "32", "-s", "128", "-f", "1", image)
        disk = Disk(image)
        disk.fill(["JEUX\\", ("JEUX\\PROG.COM", module(), 0), ("LISEZ.TXT", clean(3000), 0)],
                  self.scratch)
        out, status, err, kilobytes = self.peak(image, timeout=60)
        self.assertEqual((out, status, err), (report(image, [
            ("", [line_ok("LISEZ.TXT")]), ("\\JEUX", [line_detected("PROG.COM")])],
            detected=1), 1, b""))
        # Its table alone takes 128 MiB: read whole, it would not fit.
        self.assertLess(kilobytes, self.LIMIT)


if __name__ == "__main__":
    unittest.main()
