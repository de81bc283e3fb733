"""image_dos_test.py: brasquel on a disk image reports and removes exactly
what BRASQUEL.COM does in DOSBox on the same image."""
import os
import shutil
import subprocess
import tempfile
import unittest

from floppy import COM
from harness import BINARY, clean, header, module, planted
from images import HIDDEN, READ_ONLY, SYSTEM, Disk, dosbox, from_dos, run


# A bit of everything DOS lists: attributes, long names (their short names
# are what DOS shows), probes at the limits, files between directories,
# directories at the edge of DOS's path limits.
LEVELS = ["NIVEAU%02d" % i for i in range(1, 8)]
CONTENTS = (
    ["JEUX\\", ("PROG.COM", module(), 0), "DOCS\\", ("LISEZ.TXT", clean(300), 0),
     ("CACHE.COM", module(0x0180), HIDDEN), ("IO.SYS", clean(40), SYSTEM | HIDDEN),
     ("LECTURE.TXT", clean(10), READ_ONLY), ("Un nom long.com", module(0x0200), 0),
     ("JEUX\\JEU1.EXE", clean(3000), 0), ("JEUX\\GRAND.COM", module(0x0140, 9000), 0),
     ("VIDE", b"", 0), ("JUSTE32", planted(0x0104, 32, 4), 0),
     ("BLOC11", planted(0x0200, 0x100 + 11, 0x100), 0), ("ADR80FF.COM", module(0x80FF), 0)]
    + ["\\".join(LEVELS[:i]) + "\\" for i in range(1, 8)]
    + [("\\".join(LEVELS[:6]) + "\\ABCDEFGH.COM", module(), 0),
       ("\\".join(LEVELS[:5]) + "\\A", clean(50), 0)])


class AgainstDosBox(unittest.TestCase):
    def setUp(self):
        # A long host path: DOS's limits count the path inside the image only.
        self.tmp = tempfile.mkdtemp(prefix="brasquel-image-dos-" + "x" * 40 + "-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.drive_c = os.path.join(self.tmp, "c")
        os.mkdir(self.drive_c)
        shutil.copy(COM, os.path.join(self.drive_c, "BRASQUEL.COM"))
        self.scratch = os.path.join(self.tmp, "scratch")

    def brasquel(self, word, *more, keys=b""):
        result = subprocess.run([BINARY, word, *more], input=keys, capture_output=True,
                                timeout=60, start_new_session=True)
        return result.stdout, result.returncode

    def test_floppy_and_hard_disk_reports_match(self):
        floppy = Disk.floppy(os.path.join(self.tmp, "disquette.img"))
        floppy.fill(CONTENTS, self.scratch)
        fat16, = Disk.hard_disk(os.path.join(self.tmp, "disque.img"), 24, [(16, 20)])
        fat16.fill(CONTENTS, self.scratch)
        dos_floppy = dosbox(self.drive_c, [("a", floppy.path, False)], "A:")
        dos_start = dosbox(self.drive_c, [("a", floppy.path, False)], "a:\\jeux /X")
        dos_disk = dosbox(self.drive_c, [("c", fat16.path, True)], "C:")
        self.assertIn(b"FICHIER CONTAMINE !", dos_floppy)
        self.assertIn(b"chemin trop long", dos_floppy)

        report, status = self.brasquel(floppy.path)
        self.assertEqual(report, from_dos(dos_floppy, "A:", floppy.path))
        self.assertEqual(status, 1)
        report, _ = self.brasquel(floppy.path + "\\jeux", "/X")
        self.assertEqual(report, from_dos(dos_start, "a:\\jeux", floppy.path + "\\jeux"))
        report, _ = self.brasquel(fat16.path + ":1")
        self.assertEqual(report, from_dos(dos_disk, "C:", fat16.path + ":1"))
        # Typed whole, the hard disk shows its partition as its directory "1",
        # the same drive below it.
        report, _ = self.brasquel(fat16.path)
        partition = from_dos(dos_disk, "C:", fat16.path + "\\1")
        first = partition.index(header(fat16.path + "\\1"))
        self.assertEqual(report, partition[:first] + header(fat16.path) + partition[first:])

    def test_same_answers_leave_the_same_files(self):
        modules = [("M1.COM", module(0x0140), READ_ONLY), ("M2.COM", module(0x0150), HIDDEN),
                   ("M3.COM", module(0x0160), SYSTEM), ("M4.COM", module(0x0170), 0),
                   ("Module long.com", module(0x0180), 0),
                   ("GRAND.COM", module(0x0140, 5000)[:2048] + bytes(range(256)) * 11, 0)]
        contents = [("PROPRE.TXT", clean(700), 0), "SOUS\\"] + modules + [
            ("SOUS\\M5.COM", module(0x0190), 0), ("SOUS\\GARDE.TXT", clean(1500), 0)]
        keys = b"oonOoooN"
        copies = []
        for name in ("dos.img", "hote.img"):
            disk = Disk.floppy(os.path.join(self.tmp, name))
            disk.fill(contents, self.scratch)
            copies.append(disk)
        dos_report = dosbox(self.drive_c, [("a", copies[0].path, False)], "A: /DEL", keys)
        report, status = self.brasquel(copies[1].path, "/DEL", keys=keys)
        self.assertEqual(report, from_dos(dos_report, "A:", copies[1].path))
        self.assertEqual(report.count("Détruit !".encode()), 6)
        self.assertEqual(status, 1)
        left = [disk.files() for disk in copies]
        self.assertEqual(left[0], left[1])
        self.assertEqual(sorted(left[1]), ["/M3.COM", "/PROPRE.TXT", "/SOUS/GARDE.TXT"])
        run("fsck.fat", "-n", copies[1].path)
        # DOS knows nothing of long names and leaves their pieces behind:
        # the one thing fsck finds on its copy, and what brasquel removes too.
        found = subprocess.run(["fsck.fat", "-n", copies[0].path], capture_output=True,
                               text=True, timeout=60).stdout.split("\n")[1:-2]
        self.assertEqual(found, ['Orphaned long file name part "Module long.com"',
                                 "  Auto-deleting.", "", "Leaving filesystem unchanged."])


if __name__ == "__main__":
    unittest.main()
