"""dos_test.py: BRASQUEL.COM in DOSBox on FAT12 floppy images made at test time."""
import os
import shutil
import subprocess
import unittest

from fat12 import Image
from floppy import COM, HIDDEN, READ_ONLY, SYSTEM, FloppyTest, dos, line, status_batch
from harness import (BANNER, DESTROYED, OPTION_ABSENT, OPTION_ON, PROMPT, USAGE,
                     clean, header, module, option_unknown, planted, summary)


class DosCases:
    """The DOS suite, for every DOS that runs it: the test case gives
    `drive` (the test floppy's drive), `make_image` and `run_dos`."""

    PROBES = [
        ("VIDE", b"", False),
        ("COURT31", planted(0x0104, 31, 4), False),
        ("JUSTE32", planted(0x0104, 32, 4), True),
        ("ADR00FF", planted(0x00FF, 100, 32), False),
        ("ADR0100", planted(0x0100, 64, 32), False),
        ("ADR80FF.COM", module(0x80FF), True),
        ("ADR8100", planted(0x8100, 32768 + 12, 32768, 32), False),
        ("BLOC12", planted(0x0200, 0x100 + 12, 0x100), True),
        ("BLOC11", planted(0x0200, 0x100 + 11, 0x100), False),
        ("SANS4", module(marker=bytes([0x63, 0x19, 0x14, 0x00])), False),
    ]

    def test_report_of_a_floppy_byte_for_byte(self):
        detected = {"PROG.COM", "CACHE.COM"} | {n for n, _, d in self.PROBES if d}
        self.make_image(
            ["JEUX\\", ("PROG.COM", module(), 0), "DOCS\\", ("LISEZ.TXT", clean(300), 0),
             ("CACHE.COM", module(0x0180), HIDDEN), ("IO.SYS", clean(40), SYSTEM | HIDDEN),
             ("LECTURE.TXT", clean(10), READ_ONLY), ("JEUX\\JEU1.EXE", clean(3000), 0),
             "SONDES\\"] + [("SONDES\\" + n, data, 0) for n, data, _ in self.PROBES])
        report, status = self.run_dos(self.drive)
        walk, count = self.report_of_walk(self.drive, detected)
        self.assertEqual(report, dos(BANNER + OPTION_ABSENT + walk + summary(count, len(detected))))
        self.assertEqual(count, 6 + len(self.PROBES))
        self.assertEqual(status, 1)
        # The files of the root come before JEUX's header though JEUX came first.
        self.assertLess(report.index(b"LECTURE.TXT"), report.index(self.drive.encode() + b"\\JEUX"))

        # A quoted top path, and an option that is not /DEL.
        report, status = self.run_dos('"%s\\JEUX" /D' % self.drive)
        self.assertEqual(report, dos(BANNER + option_unknown("/D") + header(self.drive + "\\JEUX")
                                     + line("JEU1.EXE", b"ok") + summary(1, 0)))
        self.assertEqual(status, 0)

    def test_removal_answered_from_a_redirected_input(self):
        # name, answer: o, O, n, Escape, the End key (0, then 'O', which must
        # not answer M6), and a read-only module destroyed
        answers = [("M1.COM", b"o"), ("M2.COM", b"O"), ("M3.COM", b"n"), ("M4.COM", b"\x1b"),
                   ("M5.COM", b"\x00O"), ("M6.COM", b"n"), ("M7.COM", b"o"), ("GRAND.COM", b"o")]
        big = module(0x0140, 5000)[:2048] + bytes(range(256)) * 11 + bytes(184)
        contents = {name: module(0x0140 + 16 * i) for i, (name, _) in enumerate(answers)}
        contents["GRAND.COM"] = big
        self.make_image([("PROPRE.TXT", clean(700), 0)] + [
            (name, contents[name], READ_ONLY if name == "M7.COM" else 0)
            for name, _ in answers])
        before = Image(self.image).files()
        keys = b"".join(answer for _, answer in answers) + b"n"  # one to spare

        report, status = self.run_dos(self.drive + " /dEL", keys)
        expected = BANNER + OPTION_ON + header(self.drive) + line("PROPRE.TXT", b"ok")
        for name, answer in answers:
            expected += line(name, b"FICHIER CONTAMINE !") + PROMPT
            if answer in (b"o", b"O"):
                expected += DESTROYED
        self.assertEqual(report, dos(expected + summary(9, 8)))
        self.assertEqual(status, 1)

        # mtools agrees on what is left.
        left = self.left_on_image()
        for name, answer in answers:
            self.assertEqual(name in left, answer not in (b"o", b"O"), name)
        self.assertIn("PROPRE.TXT", left)

        after = Image(self.image)
        files = after.files()
        for path, (attribute, chain, data) in before.items():
            name = path[1:]
            if dict(answers).get(name) in (b"o", b"O"):
                self.assertNotIn(path, files)
                # The freed clusters still hold what the wipe wrote there.
                wiped = after.cluster_bytes(chain)
                self.assertEqual(wiped[:min(2048, len(wiped))], bytes(min(2048, len(wiped))), name)
                self.assertEqual(wiped[2048:len(data)], data[2048:], name)
            else:
                self.assertEqual(files[path], (attribute, chain, data), name)

    def test_paths_longer_than_dos_allows_are_told(self):
        # a: and six 8-letter levels make 56 characters: the pattern (60) fits,
        # a seventh level's path (65) does not fit the 64 of the buffer, and
        # a 12-character name makes a joined path of 69, over the 65 allowed.
        levels = ["NIVEAU%02d" % i for i in range(1, 8)]
        deep = "\\".join(levels[:6])
        self.make_image([("\\".join(levels[:i]) + "\\") for i in range(1, 8)]
                        + [(deep + "\\A", clean(50), 0), (deep + "\\ABCDEFGH.COM", module(), 0)])
        report, status = self.run_dos(self.drive)
        expected = BANNER + OPTION_ABSENT
        for i in range(6):
            expected += header("\\".join([self.drive] + levels[:i]))
        expected += header(self.drive + "\\" + deep) + line("A", b"ok") + b"\nABCDEFGH.COM\t\tchemin trop long !"
        expected += header(self.drive + "\\" + deep + "\\NIVEAU07")
        expected += "\n\tchemin trop long, répertoire non exploré".encode()
        self.assertEqual(report, dos(expected + summary(2, 0)))
        self.assertEqual(status, 2)

    def test_no_word_gives_the_usage_text(self):
        self.make_image([])
        report, status = self.run_dos("  \t ")
        self.assertEqual(report, dos(BANNER + USAGE))
        self.assertEqual(status, 2)
        report, status = self.run_dos('""')
        self.assertEqual(report, dos(BANNER + USAGE))



class DosBox(DosCases, FloppyTest):
    drive = "a:"

    def setUp(self):
        super().setUp()
        self.drive_c = os.path.join(self.tmp, "c")
        os.mkdir(self.drive_c)
        shutil.copy(COM, os.path.join(self.drive_c, "BRASQUEL.COM"))

    def run_dos(self, tail, keys=None):
        """Runs BRASQUEL.COM with `tail`; returns its report and its exit status."""
        redirect = ""
        if keys is not None:
            with open(os.path.join(self.drive_c, "KEYS.TXT"), "wb") as f:
                f.write(keys)
            redirect = " < KEYS.TXT"
        batch = status_batch("BRASQUEL.COM %s%s > OUT.TXT" % (tail, redirect))
        with open(os.path.join(self.drive_c, "RUN.BAT"), "wb") as f:
            f.write("\r\n".join(batch).encode() + b"\r\n")
        subprocess.run(["dosbox", "-c", "mount c " + self.drive_c,
                        "-c", "imgmount a %s -t floppy" % self.image,
                        "-c", "c:", "-c", "CALL RUN.BAT", "-c", "exit"],
                       env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120, check=True)
        with open(os.path.join(self.drive_c, "OUT.TXT"), "rb") as f:
            report = f.read()
        with open(os.path.join(self.drive_c, "STATUS.TXT"), "rb") as f:
            status = int(f.read().strip())
        return report, status


if __name__ == "__main__":
    unittest.main()
