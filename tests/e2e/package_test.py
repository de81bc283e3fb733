"""package_test.py: what a user installs: the installed program, its manual page,
the Debian package, the archive and the DOS zip."""
import gzip
import os
import re
import shutil
import subprocess
import tarfile
import unittest
import zipfile

from harness import (BANNER, OPTION_ABSENT, ScannerTest, clean, header, line_detected,
                     line_ok, module, summary, write)

BUILD = os.path.abspath(os.environ.get("BRASQUEL_BUILD", "../../build"))
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MANUAL = os.path.join(SOURCE, "doc", "brasquel.1")


def assert_gzip_9n(test, data, source):
    """`data` is `source` as gzip -9n makes it: best compression (XFL 2), no
    file name (FLG 0) and no time (MTIME 0), so that rebuilds are identical."""
    test.assertEqual(data[:10], b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03")
    with open(source, "rb") as f:
        test.assertEqual(gzip.decompress(data), f.read())


class Packages(ScannerTest):
    def small_tree(self):
        write(self.path("t", "PROG.COM"), module())
        return (BANNER + OPTION_ABSENT + header("t") + line_detected("PROG.COM")
                + summary(1, 1))

    def test_installed_program_and_manual(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", "host"],
                       check=True, capture_output=True)
        with open(os.path.join(prefix, "share", "man", "man1", "brasquel.1.gz"), "rb") as f:
            assert_gzip_9n(self, f.read(), MANUAL)
        man = subprocess.run(["man", "-l", os.path.join(prefix, "share", "man", "man1",
                                                        "brasquel.1.gz")],
                             capture_output=True, env=dict(os.environ, MANWIDTH="80",
                                                           MANPAGER="cat", PAGER="cat"))
        self.assertEqual((man.returncode, man.stderr), (0, b""))
        self.assertIn("Détruit !", re.sub(".\x08", "", man.stdout.decode()))
        self.assertFalse(os.path.exists(os.path.join(prefix, "share", "doc")))  # the .deb's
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
        modes = {line.split()[-1]: line.split()[0] for line in contents.splitlines()}
        self.assertEqual(modes, {
            "./usr/": "drwxr-xr-x", "./usr/bin/": "drwxr-xr-x",
            "./usr/bin/brasquel": "-rwxr-xr-x", "./usr/share/": "drwxr-xr-x",
            "./usr/share/doc/": "drwxr-xr-x", "./usr/share/doc/brasquel/": "drwxr-xr-x",
            "./usr/share/doc/brasquel/changelog.gz": "-rw-r--r--",
            "./usr/share/doc/brasquel/copyright": "-rw-r--r--",
            "./usr/share/man/": "drwxr-xr-x", "./usr/share/man/man1/": "drwxr-xr-x",
            "./usr/share/man/man1/brasquel.1.gz": "-rw-r--r--"})
        self.assertTrue(all(line.split()[1] == "root/root" for line in contents.splitlines()))
        control = subprocess.run(["dpkg-deb", "-f", os.path.join(out, deb)], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn("\nMaintainer: BRASQUEL developers <brasquel@brasquel.invalid>\n", control)
        self.assertNotIn("Homepage", control)
        self.assertNotIn("localhost", control)

        # The .deb's program runs as unpacked, and so does the archive's.
        expected = self.small_tree()
        root = self.path("racine")
        subprocess.run(["dpkg-deb", "-x", os.path.join(out, deb), root], check=True)
        with open(os.path.join(root, "usr", "share", "man", "man1", "brasquel.1.gz"), "rb") as f:
            assert_gzip_9n(self, f.read(), MANUAL)
        with open(os.path.join(root, "usr", "share", "doc", "brasquel", "changelog.gz"),
                  "rb") as f:
            assert_gzip_9n(self, f.read(), os.path.join(SOURCE, "doc", "debian", "changelog"))
        # Depends names the program's own libraries, as dpkg-shlibdeps reads
        # them from the very binary packed (never a library it does not link).
        packed = os.path.join(root, "usr", "bin", "brasquel")
        scratch = self.path("shlibdeps")
        os.makedirs(os.path.join(scratch, "debian"))
        open(os.path.join(scratch, "debian", "control"), "w").close()
        substitution = subprocess.run(["dpkg-shlibdeps", "-O", packed], cwd=scratch, check=True,
                                      capture_output=True, text=True).stdout.strip()
        depends = re.search(r"^Depends: (.*)$", control, re.M)
        self.assertIsNotNone(depends, control)
        self.assertEqual("shlibs:Depends=" + depends.group(1), substitution)
        if os.environ.get("BRASQUEL_SANITIZED") != "1":  # the sanitizers link more
            self.assertNotIn("libssl", depends.group(1))
        out_deb, _, _ = self.run_scanner("t", binary=packed)
        self.assertReport(out_deb, expected)
        archive = [n for n in names if n.endswith(".tar.gz")][0]
        with tarfile.open(os.path.join(out, archive)) as tar:
            self.assertIn("bin/brasquel", tar.getnames())
            self.assertIn("share/man/man1/brasquel.1.gz", tar.getnames())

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

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_nor_warning(self):
        """Pedantic tags too; only the informational ones that the README
        lists are left."""
        out = self.path("paquets")
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", out, "-G", "DEB"], check=True, capture_output=True)
        deb = [n for n in os.listdir(out) if n.endswith(".deb")][0]
        result = subprocess.run(["lintian", "--pedantic", "--display-info", "--tag-display-limit", "0",
                                 os.path.join(out, deb)], capture_output=True, text=True)
        tags = sorted({line.split()[2] for line in result.stdout.splitlines()
                       if re.match(r"[EWIPX]: ", line)} - {
                           # French words taken for English misspellings
                           "spelling-error-in-binary", "typo-in-manual-page"})
        self.assertEqual(tags, ["binary-has-unneeded-section"],
                         result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
