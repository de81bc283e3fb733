"""dos_test.py: BRASQUEL.COM in DOSBox on FAT12 floppy images made at test time."""
import os
import shutil
import subprocess
import tempfile
import unittest

from fat12 import Image
from harness import (BANNER, DESTROYED, OPTION_ABSENT, OPTION_ON, PROMPT, USAGE,
                     blanks, clean, header, module, option_unknown, planted, summary)

COM = os.path.abspath(os.environ.get("BRASQUEL_COM", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "BRASQUEL.COM")))

READ_ONLY, HIDDEN, SYSTEM, DIRECTORY, LABEL = 0x01, 0x02, 0x04, 0x10, 0x08


def dos(report):
    """A report as the DOS console writes it: code page 437, CR LF."""
    return report.decode("utf-8").encode("cp437").replace(b"\n", b"\r\n")


def line(name, verdict):
    return b"\n" + name.encode() + blanks(name) + verdict


class DosBox(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-dos-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.drive_c = os.path.join(self.tmp, "c")
        os.mkdir(self.drive_c)
        shutil.copy(COM, os.path.join(self.drive_c, "BRASQUEL.COM"))
        self.image = os.path.join(self.tmp, "a.img")
        self.env = dict(os.environ, HOME=self.tmp, SDL_VIDEODRIVER="dummy",
                        SDL_AUDIODRIVER="dummy", MTOOLS_SKIP_CHECK="1")

    def mtools(self, *command):
        subprocess.run([*command], check=True, env=self.env, capture_output=True)

    def make_image(self, entries):
        """entries, in the order they are written (which is directory order):
        a path ending in a backslash is a directory, else (path, data, attributes)."""
        subprocess.run(["mkfs.fat", "-C", "-n", "DISQUETTE", self.image, "1440"],
                       check=True, capture_output=True)
        for entry in entries:
            if isinstance(entry, str):
                self.mtools("mmd", "-i", self.image, "::" + entry.rstrip("\\").replace("\\", "/"))
                continue
            path, data, attributes = entry
            source = os.path.join(self.tmp, "source")
            with open(source, "wb") as f:
                f.write(data)
            self.mtools("mcopy", "-i", self.image, source, "::" + path.replace("\\", "/"))
            flags = [flag for bit, flag in ((READ_ONLY, "+r"), (HIDDEN, "+h"), (SYSTEM, "+s"))
                     if attributes & bit]
            if flags:
                self.mtools("mattrib", "-i", self.image, *flags, "::" + path.replace("\\", "/"))

    def run_dos(self, tail, keys=None):
        """Runs BRASQUEL.COM with `tail`; returns its report and its exit status."""
        redirect = ""
        if keys is not None:
            with open(os.path.join(self.drive_c, "KEYS.TXT"), "wb") as f:
                f.write(keys)
            redirect = " < KEYS.TXT"
        batch = ["BRASQUEL.COM %s%s > OUT.TXT" % (tail, redirect),
                 "IF ERRORLEVEL 2 GOTO DEUX", "IF ERRORLEVEL 1 GOTO UN",
                 "ECHO 0 > STATUS.TXT", "GOTO FIN",
                 ":DEUX", "ECHO 2 > STATUS.TXT", "GOTO FIN",
                 ":UN", "ECHO 1 > STATUS.TXT", ":FIN"]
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

    def expected_walk(self, image, path, clusters, verdict):
        """What the walk of `path` must print, from the image's own directory order."""
        out, count, subdirectories = header(path), 0, []
        for name, attribute, first, _ in image.listing(clusters):
            if attribute & LABEL:
                continue  # never delivered by the search
            if not attribute & DIRECTORY:
                out += verdict(name)
                count += 1
            elif not name.startswith("."):
                subdirectories.append((name, image.chain(first)))
        for name, chain in subdirectories:
            sub, sub_count = self.expected_walk(image, path + "\\" + name, chain, verdict)
            out += sub
            count += sub_count
        return out, count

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
        report, status = self.run_dos("a:")
        image = Image(self.image)
        walk, count = self.expected_walk(image, "a:", None, lambda name: line(
            name, b"FICHIER CONTAMINE !" if name in detected else b"ok"))
        self.assertEqual(report, dos(BANNER + OPTION_ABSENT + walk + summary(count, len(detected))))
        self.assertEqual(count, 6 + len(self.PROBES))
        self.assertEqual(status, 1)
        # The files of the root come before JEUX's header though JEUX came first.
        self.assertLess(report.index(b"LECTURE.TXT"), report.index(b"a:\\JEUX"))

        # A quoted top path, and an option that is not /DEL.
        report, status = self.run_dos('"a:\\JEUX" /D')
        self.assertEqual(report, dos(BANNER + option_unknown("/D") + header("a:\\JEUX")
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

        report, status = self.run_dos("a: /dEL", keys)
        expected = BANNER + OPTION_ON + header("a:") + line("PROPRE.TXT", b"ok")
        for name, answer in answers:
            expected += line(name, b"FICHIER CONTAMINE !") + PROMPT
            if answer in (b"o", b"O"):
                expected += DESTROYED
        self.assertEqual(report, dos(expected + summary(9, 8)))
        self.assertEqual(status, 1)

        # mtools agrees on what is left.
        listing = subprocess.run(["mdir", "-b", "-i", self.image, "::"], env=self.env,
                                 capture_output=True, text=True, check=True).stdout
        left = {line.rsplit("/", 1)[-1].upper() for line in listing.split()}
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
        report, status = self.run_dos("a:")
        expected = BANNER + OPTION_ABSENT
        for i in range(6):
            expected += header("\\".join(["a:"] + levels[:i]))
        expected += header("a:\\" + deep) + line("A", b"ok") + b"\nABCDEFGH.COM\t\tchemin trop long !"
        expected += header("a:\\" + deep + "\\NIVEAU07")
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


if __name__ == "__main__":
    unittest.main()
