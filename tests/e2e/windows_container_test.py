"""windows_container_test.py: brasquel.exe under Wine walks into archives, CD
images and disk images as the Linux program does: the same trees, made at test
time, each report and error stream compared byte for byte with the Linux
program's on the very same files, the separator of host directories aside."""
import os
import shutil
import struct
import subprocess
import unittest
import zipfile

import container_test
from harness import (BANNER, BINARY, IMPOSSIBLE, OPTION_ON, PROMPT, failure_warning, header,
                     line_detected, line_ok, module, summary, write)
from image_walk_test import deep_tree
from images import HIDDEN, Disk
from wine import WineScannerTest, built_with_containers


WITHOUT_LIBRARIES = ("brasquel.exe was built without the archive libraries "
                     "(tools/build-windows-libs.sh could not build its libraries "
                     "for MinGW-w64)")

# brasquel.exe walks FAT images read-only, as containers: the image
# platform, which writes into an image in place, is the Linux program's.
NO_IMAGE_WRITES = unittest.expectedFailure


def windows_form(text, host_separators=True):
    """The Linux program's report or error stream as brasquel.exe must write
    it: "\\" for "/" between host directories in the headers and the
    messages' paths (inside a container both give "\\" already)."""
    if not host_separators:
        return text
    lines = []
    for line in text.split(b"\n"):
        if line.startswith(header("")[2:]):
            line = line.replace(b"/", b"\\")
        elif line.startswith(b"brasquel: ") and b" : " in line:
            path, reason = line.split(b" : ", 1)
            line = path.replace(b"/", b"\\") + b" : " + reason
        lines.append(line)
    return b"\n".join(lines)


class WineContainerTest(WineScannerTest):
    stage = container_test.ContainerTest.stage
    make = container_test.ContainerTest.make

    def setUp(self):
        super().setUp()
        if not built_with_containers():
            self.skipTest(WITHOUT_LIBRARIES)

    def linux(self, *words, stdin=b"", cwd=None):
        result = subprocess.run([BINARY, *words], input=stdin, capture_output=True,
                                cwd=cwd or self.tmp, start_new_session=True, timeout=120)
        return result.stdout, result.returncode, result.stderr

    def assertSameAsLinux(self, *words, typed_with_slashes=False, stdin=b"", cwd=None,
                          linux_cwd=None):
        """Both programs on `words` (typed with "/" on Linux, with "\\" on
        Windows unless `typed_with_slashes`): the same report, status and
        messages. Returns brasquel.exe's report, as the Linux program's text."""
        out, status, err = self.linux(*words, stdin=stdin, cwd=linux_cwd or cwd)
        convert = not typed_with_slashes
        windows_words = [w.replace("/", "\\") if convert else w for w in words]
        got, got_status, got_err = self.run_scanner(*windows_words, stdin=stdin, cwd=cwd)
        self.assertReport(got, windows_form(out, convert))
        self.assertEqual(got_err.decode("cp437"),
                         windows_form(err, convert).decode("utf-8"), words)
        self.assertEqual(got_status, status, words)
        self.assertIn(summary(0, 0)[:14], out)  # the Linux program did walk
        return out


class Formats(WineContainerTest):
    def test_every_format_on_the_probe_boundaries_in_a_directory(self):
        for kind, name in (("zip", "t.zip"), ("zip0", "stocke.zip"), ("7z", "t.7z"),
                           ("lzh", "t.lzh"), ("iso", "t.iso"), ("tgz", "t.tgz"),
                           ("tar", "t.tar"), ("arj", "t.arj"), ("arc", "t.arc")):
            members = [m for m in container_test.boundaries() if kind != "arc" or "/" not in m[0]]
            with self.subTest(kind=kind):
                self.make(kind, os.path.join("jeux", kind, name), members)
                out = self.assertSameAsLinux("jeux/" + kind)
                # Named as the first word: one file, then walked.
                self.assertSameAsLinux("jeux/%s/%s" % (kind, name))
                # Every member was walked, on both.
                self.assertIn(header("jeux/%s/%s" % (kind, name)), out)
                self.assertEqual(out.count(b"CONTAMINE"), 2 if kind == "arc" else 4, kind)

    def test_zip_members_compressed_with_bzip2(self):
        stage = self.stage([("a.com", module(0x0140, 3000)), ("b/b.com", b"ordinaire" * 300)])
        os.makedirs(self.path("m", "bz.zip"))
        container_test.run("zip", "-q", "-X", "-D", "-Z", "bzip2", self.path("m", "bz.zip", "bz.zip"),
                           "a.com", "b/b.com", cwd=stage)
        out = self.assertSameAsLinux("m/bz.zip")
        self.assertIn(line_detected("a.com") + header("m/bz.zip/bz.zip\\b") + line_ok("b.com"),
                      out)


    def test_an_archive_deeper_than_max_path(self):
        # Opened through the level's "\\?\" path, as every deep file is.
        parts = ["niveau-%02d-" % i + "x" * 30 for i in range(10)]  # 410 characters
        self.make("zip", os.path.join("p", *parts, "a.zip"), [("m.com", module())])
        out = self.assertSameAsLinux("p")
        self.assertIn(header("/".join(["p"] + parts + ["a.zip"])) + line_detected("m.com"), out)


class Nesting(WineContainerTest):
    def test_a_zip_in_a_zip_in_a_cd_and_every_header_typed_back(self):
        _, cd = container_test.Nesting.nested(self)
        write(self.path("cd", "disque", "cd.iso"), cd)
        os.remove(self.path("cd.iso"))
        out = self.assertSameAsLinux("cd")
        paths = [line[len("Répertoire : "):] for line in out.decode().split("\n")
                 if line.startswith("Répertoire : ")]
        self.assertEqual(len(paths), 9)
        # The CD, then each header inside it, as the first word: "\" inside
        # the container on both, and also "/" throughout.
        self.assertSameAsLinux(paths[2])
        for path in paths[3:]:
            with self.subTest(path=path):
                self.assertSameAsLinux(path)
                self.assertSameAsLinux(path.replace("\\", "/"), typed_with_slashes=True)


class Hostile(WineContainerTest):
    def test_damaged_and_unreadable_archives_are_told_alike(self):
        plain = self.make("zip0", "p.zip", [("m.com", module())])
        end = plain.rindex(b"PK\x05\x06")
        directory_at = struct.unpack("<I", plain[end + 16:end + 20])[0]
        central = plain[directory_at:end]
        record = plain[end:end + 8] + struct.pack("<HHI", 2, 2, 2 * len(central)) + plain[end + 16:]
        cases = {"chevauche.zip": plain[:end] + central + record,
                 "tronque.zip": plain[:len(plain) // 2]}
        with zipfile.ZipFile(self.path("abime.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("a.com", bytes(range(256)) * 200)
        data = bytearray(self.bytes_of("abime.zip"))
        data[35:75] = bytes(b ^ 0xFF for b in data[35:75])
        cases["abime.zip"] = bytes(data)
        stage = self.stage([("m.com", module())])
        container_test.run("zip", "-q", "-P", "secret", self.path("chiffre.zip"), "m.com",
                           cwd=stage)
        cases["chiffre.zip"] = self.bytes_of("chiffre.zip")
        lzh = self.make("lzh", "coupe.lzh", [("p1.com", module()),
                                              ("p2.com", bytes(range(256)) * 40)])
        cases["coupe.lzh"] = lzh[:-200]
        for name, data in cases.items():
            with self.subTest(name=name):
                write(self.path("h", name, name), data)
                self.assertSameAsLinux("h/" + name)

    bytes_of = container_test.ContainerTest.bytes_of

    def test_removal_inside_an_archive_is_refused_and_the_archive_untouched(self):
        # The Linux program writes a ZIP again without the member; this one
        # never writes an archive, and says so before any question.
        data = self.make("zip", "r/r.zip", [("m.com", module()), ("n.txt", b"texte")])
        out, status, err = self.run_scanner("r", "/DEL", stdin=b"o")
        self.assertReport(out, BANNER + OPTION_ON + header("r") + line_ok("r.zip")
                          + header("r\\r.zip") + line_detected("m.com") + IMPOSSIBLE
                          + line_ok("n.txt") + summary(3, 1))
        self.assertEqual(status, 1)
        self.assertIn("suppression impossible de r\\r.zip\\m.com : membre d'archive : "
                      "brasquel.exe ne réécrit pas les archives".encode("cp437"), err)
        with open(self.path("r", "r.zip"), "rb") as f:
            self.assertEqual(f.read(), data)


class Images(WineContainerTest):
    """Disk images as on Linux: a hard disk's partitions, a start directory,
    a removal inside an image, an image inside an archive."""

    contents = ["JEUX\\", ("PROG.COM", module(), HIDDEN), ("LISEZ.TXT", b"texte " * 500, 0),
                ("JEUX\\JEU1.EXE", b"MZ" + bytes(700), 0), "JEUX\\CAFÉ\\",
                ("JEUX\\CAFÉ\\ÉTÉ.COM", module(0x0150), 0)]

    def test_partitions_and_start_directories(self):
        fat16, fat32 = Disk.hard_disk(self.path("disque.img"), 64, [(16, 16), (32, 40)])
        for part in (fat16, fat32):
            part.fill(self.contents, self.path("scratch"))
        floppy = Disk.floppy(self.path("disquette.img"))
        floppy.fill(self.contents, self.path("scratch"))
        for word in ("disque.img", "disque.img:1", "disque.img:2", "disque.img:2\\jeux\\café",
                     "disquette.img", "disquette.img\\JEUX", "disque.img:3"):
            with self.subTest(word=word):
                out = self.assertSameAsLinux(word, typed_with_slashes=True)
                if not word.endswith(":3"):
                    self.assertIn("ÉTÉ.COM".encode(), out)

    # Lacks the drive of platform/image (a file of an image of the host
    # tree removed in place, DOS's way): brasquel.exe tells "suppression
    # impossible" for it instead.
    @NO_IMAGE_WRITES
    def test_a_removal_inside_an_image_writes_what_linux_writes(self):
        for side in ("linux", "windows"):
            os.makedirs(self.path(side))
            Disk.floppy(self.path(side, "a.img")).fill(self.contents, self.path("scratch"))
        out = self.assertSameAsLinux("a.img", "/DEL", stdin=b"on", typed_with_slashes=True,
                                     cwd=self.path("windows"), linux_cwd=self.path("linux"))
        self.assertIn("Détruit !".encode(), out)
        with open(self.path("linux", "a.img"), "rb") as lin, \
                open(self.path("windows", "a.img"), "rb") as win:
            self.assertEqual(win.read(), lin.read())

    def test_dos_limits_inside_an_image_named_or_in_a_zip(self):
        Disk.floppy(self.path("deep.img")).fill(deep_tree("ÉTÉ12345"), self.path("scratch"))
        with open(self.path("deep.img"), "rb") as f:
            self.make("zip", "z/deep.zip", [("deep.img", f.read())])
        deep = "\\ÉTÉ12345\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\GGGG"
        for word, too_long in (("deep.img", 9), ("deep.img\\ÉTÉ12345", 9), ("z", 9),
                               ("deep.img" + deep, 1), ("z/deep.zip\\deep.img" + deep, 1)):
            with self.subTest(word=word):
                out = self.assertSameAsLinux(word, typed_with_slashes=not word.startswith("z"))
                self.assertEqual(out.count("chemin trop long".encode()), too_long)

    def test_a_zip_in_a_floppy_image_in_a_zip(self):
        inner = self.make("zip", "in.zip", [("dedans.com", module())])
        floppy = Disk.floppy(self.path("f.img"), 360)
        floppy.fill([("IN.ZIP", inner, 0)], self.path("scratch"))
        with open(self.path("f.img"), "rb") as f:
            image = f.read()
        os.remove(self.path("f.img"))
        self.make("zip", "n/out.zip", [("f.img", image)])
        out = self.assertSameAsLinux("n")
        self.assertIn(header("n/out.zip\\f.img\\IN.ZIP"), out)


if __name__ == "__main__":
    unittest.main()
