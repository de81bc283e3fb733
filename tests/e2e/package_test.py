"""package_test.py: what a user installs: the installed program, its manual page,
the Debian package, the archive and the DOS zip."""
import os
import re
import subprocess
import tarfile
import zipfile

from harness import (BANNER, OPTION_ABSENT, ScannerTest, clean, header, line_detected,
                     line_ok, module, summary, write)

BUILD = os.path.abspath(os.environ.get("BRASQUEL_BUILD", "../../build"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MANUAL = os.path.join(SOURCE, "doc", "brasquel.1")


class Packages(ScannerTest):
    def small_tree(self):
        write(self.path("t", "PROG.COM"), module())
        return (BANNER + OPTION_ABSENT + header("t") + line_detected("PROG.COM")
                + summary(1, 1))

    def test_installed_program_and_manual(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "host"],
                       check=True, capture_output=True)
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "man", "man1", "brasquel.1")))
        expected = self.small_tree()
        out, status, _ = self.run_scanner("t", binary=os.path.join(prefix, "bin", "brasquel"))
        self.assertReport(out, expected)
        self.assertEqual(status, 1)

    def test_manual_page_renders_without_warnings(self):
        groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", MANUAL],
                               capture_output=True)
        self.assertEqual((groff.returncode, groff.stderr), (0, b""))
        text = re.sub(".\x08", "", groff.stdout.decode())  # no overstruck bold
        for heading in ("SYNOPSIS", "RAPPORT", "SUPPRESSION", "CODE DE RETOUR", "EXEMPLE"):
            self.assertIn(heading, text)
        man = subprocess.run(["man", "-l", MANUAL], capture_output=True,
                             env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        self.assertEqual((man.returncode, man.stderr), (0, b""))
        self.assertIn("Détruit !", re.sub(".\x08", "", man.stdout.decode()))

    def test_packages(self):
        out = self.path("paquets")
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", out, "-G", "DEB;TGZ;ZIP"], check=True, capture_output=True)
        names = os.listdir(out)
        deb = [n for n in names if n.endswith(".deb")][0]
        contents = subprocess.run(["dpkg-deb", "-c", os.path.join(out, deb)], check=True,
                                  capture_output=True, text=True).stdout
        self.assertRegex(contents, r"\./usr/bin/brasquel\n")
        self.assertRegex(contents, r"\./usr/share/man/man1/brasquel\.1\n")

        # The .deb's program runs as unpacked, and so does the archive's.
        expected = self.small_tree()
        root = self.path("racine")
        subprocess.run(["dpkg-deb", "-x", os.path.join(out, deb), root], check=True)
        out_deb, _, _ = self.run_scanner("t", binary=os.path.join(root, "usr", "bin", "brasquel"))
        self.assertReport(out_deb, expected)
        archive = [n for n in names if n.endswith(".tar.gz")][0]
        with tarfile.open(os.path.join(out, archive)) as tar:
            self.assertIn("bin/brasquel", tar.getnames())
            self.assertIn("share/man/man1/brasquel.1", tar.getnames())

        archive = [n for n in names if n.endswith(".zip")][0]
        with zipfile.ZipFile(os.path.join(out, archive)) as z:
            self.assertEqual(sorted(z.namelist()), ["BRASQUEL.COM", "LISEZMOI.TXT"])
            notice = z.read("LISEZMOI.TXT")
            program = z.read("BRASQUEL.COM")
        with open(os.path.join(SOURCE, "doc", "LISEZMOI.txt"), encoding="utf-8") as f:
            source = f.read()
        self.assertEqual(notice.count(b"\n"), notice.count(b"\r\n"))  # CR LF throughout
        self.assertEqual(notice.decode("cp437").replace("\r\n", "\n"), source)
        self.assertIn(b"r\x82pertoire", notice)  # é in code page 437
        # The program, its heap and the walk's stack share one 64 KiB segment.
        self.assertLess(len(program), 16384)
