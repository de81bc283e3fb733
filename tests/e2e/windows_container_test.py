"""windows_container_test.py: brasquel.exe under Wine walks into archives, CD
images and disk images as the Linux program does: the same trees, made at test
time, each report and error stream compared byte for byte with the Linux
program's on the very same files, the separator of host directories aside."""
import io
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zipfile

import container_test
from container_test import stored_members
from harness import (BANNER, BINARY, DESTROYED, IMPOSSIBLE, OPTION_ON, PROMPT,
                     failure_warning, header, line_detected, line_ok, module, summary, write)
from images import HIDDEN, READ_ONLY, SYSTEM, Disk, Fat
from wine import EXE, WINE, WineScannerTest, built_with_containers, windows_bytes

from harness import FAULTS_BINARY, OPTION_ABSENT
from image_walk_test import deep_tree
from removal_test import (Running, digest, interrupted, named_copy, nameless_copy,
                          sparse_zip)
from wine import FAULTS_EXE, HELPER_EXE


WITHOUT_LIBRARIES = ("brasquel.exe was built without the archive libraries "
                     "(tools/build-windows-libs.sh could not build its libraries "
                     "for MinGW-w64)")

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
    bytes_of = container_test.ContainerTest.bytes_of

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
        """Both programs on `words` (paths typed with "/" on Linux, with "\\"
        on Windows unless `typed_with_slashes`; /DEL and options alike): the
        same report, status and messages. Returns brasquel.exe's report, as
        the Linux program's text."""
        out, status, err = self.linux(*words, stdin=stdin, cwd=linux_cwd or cwd)
        convert = not typed_with_slashes
        windows_words = [w.replace("/", "\\") if convert and not w.startswith(("/", "-"))
                         else w for w in words]
        got, got_status, got_err = self.run_scanner(*windows_words, stdin=stdin, cwd=cwd)
        self.assertReport(got, windows_form(out, convert))
        self.assertEqual(got_err.decode("cp437"),
                         windows_form(err, convert).decode("utf-8"), words)
        self.assertEqual(got_status, status, words)
        self.assertIn(summary(0, 0)[:14], out)  # the Linux program did walk
        self.errors = err  # the Linux program's, which brasquel.exe's matched
        return out

    def assertSameCleaning(self, make, *words, keys=b"", separately=False):
        """Both programs on copies of one fixture, which `make` builds in the
        directory it is given (for each side `separately`, where a copy
        would lose what the fixture is: a second link): the same report,
        messages and status, and every file of both copies the same bytes
        afterwards. Returns the report, as the Linux program's text."""
        linux, windows = self.path("linux"), self.path("windows")
        os.makedirs(linux)
        make(linux)
        if separately:
            os.makedirs(windows)
            make(windows)
        else:
            shutil.copytree(linux, windows)  # modes kept: a protected image stays so
        before = {name: self.bytes_of(os.path.join(linux, name)) for name in self.files(linux)}
        out = self.assertSameAsLinux(*words, stdin=keys, cwd=windows, linux_cwd=linux)
        self.assertEqual(self.files(windows), self.files(linux), words)
        for name in self.files(linux):
            self.assertEqual(self.bytes_of(os.path.join(windows, name)),
                             self.bytes_of(os.path.join(linux, name)), (words, name))
        self.before = before
        return out

    @staticmethod
    def files(top):
        return sorted(os.path.relpath(os.path.join(d, n), top)
                      for d, _, names in os.walk(top) for n in names)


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

    def test_the_formats_of_dos_install_disks_and_bbs_areas(self):
        # SZDD, KWAJ, ZOO, CAB (gcab's MSZIP), InstallShield 3, LBR, SQ and
        # ZIP's DCL implode read by brasquel.exe as by the Linux program,
        # each named alone.
        from dos_formats import dcl_implode, installshield, kwaj, lbr, squeeze, szdd, zoo
        members = container_test.boundaries()
        write(self.path("dos", "DATA.Z"), installshield(members, coded_literals=True))
        write(self.path("dos", "B.LBR"), lbr([("P.CQM", squeeze(module(0x0190), "P.COM"))]))
        container_test.zip_of_method(self.path("dos", "dcl.zip"), members, 10, dcl_implode)
        write(self.path("dos", "PROG.CO_"), szdd(module(0x0200, 5000), "M"))
        write(self.path("dos", "LISEZ.KWJ"), kwaj(b"texte " * 300, 2, "LISEZ.TXT"))
        write(self.path("dos", "t.zoo"), zoo([(p, d, i % 2) for i, (p, d) in enumerate(members)]))
        stage = self.stage(members)
        container_test.run("gcab", "-c", "-z", self.path("dos", "t.cab"),
                           *[p for p, _ in members], cwd=stage)
        found = 0
        for name in ("PROG.CO_", "LISEZ.KWJ", "t.zoo", "t.cab", "DATA.Z", "B.LBR", "dcl.zip"):
            with self.subTest(name=name):
                found += self.assertSameAsLinux("dos/" + name).count(b"CONTAMINE")
        self.assertEqual(found, 9 + 4 + 1 + 4)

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


class Archives(WineContainerTest):
    """tar, 7z and RAR, sound, damaged, nested in compressed streams or past
    the budget: the Windows program tells what Linux tells."""

    def test_damaged_and_nested_archives_as_on_linux(self):
        import gzip
        import archive_test
        import rar_writer
        pieces = [("p1.com", module()), ("t.txt", archive_test.text(3000)),
                  ("p3.com", module(0x0200, 700))]
        tar, at = archive_test.simple_tar(pieces)
        bad = bytearray(tar)
        bad[at[1] + 150] ^= 1
        entries = archive_test.Nesting.collection(self)
        # A member kept whole that all spools' memory cannot hold: kept in
        # a temporary file (deleted on close on Windows, unnamed on Linux).
        big_zip = io.BytesIO()
        with zipfile.ZipFile(big_zip, "w") as archive:
            archive.writestr("gros.bin", archive_test.noise(3 << 20))
            archive.writestr("fin.com", module(0x0150))
        entries.append(("jeux/gros.zip", big_zip.getvalue(), None))
        nested = archive_test.simple_tar([(p, d) for p, d, _ in entries])[0]
        rar_members = [dict(name="é", directory=True), dict(name="é/a.com", data=module()),
                       dict(name="ü.txt", data=b"texte", packed=archive_test.noise(50),
                            method=0x33, version=20)]
        cases = {
            "abime.tar": bytes(bad),
            "coupe.tgz": gzip.compress(tar, mtime=0)[:-20],
            "collection.tgz": gzip.compress(nested, mtime=0),
            "noms.rar": rar_writer.rar4(rar_members),
            "noms5.rar": rar_writer.rar5(rar_members[:2]),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                write(self.path("a", name, name), data)
                out = self.assertSameAsLinux("a/" + name)
                self.assertIn(header("a/%s/%s" % (name, name)), out)
        self.make("7z", "a/c7/coupe.7z", pieces)
        with open(self.path("a", "c7", "coupe.7z"), "r+b") as f:
            f.truncate(200)
        self.assertSameAsLinux("a/c7")
        self.assertSameAsLinux("--limite-decompression=100K", "a/collection.tgz")

    def test_a_tar_in_a_compression_not_read_is_told(self):
        # zstd, which the Windows libraries lack: never handed to a program
        # of that name, never taken for a plain file.
        import archive_test
        tar = archive_test.simple_tar([("p1.com", module())])[0]
        write(self.path("x.tar.zst"), subprocess.run(["zstd", "-q", "-c"], input=tar,
                                                     capture_output=True, check=True).stdout)
        out, status, err = self.run_scanner("x.tar.zst")
        self.assertEqual((status, err.decode("cp437")), (2, "brasquel: impossible d'explorer "
                         ".\\x.tar.zst : format non lu (compression zstd)\n"))
        self.assertIn(windows_bytes(header(".\\x.tar.zst")), out)


class CdImages(WineContainerTest):
    def test_raw_cd_images_and_a_damaged_iso_as_on_linux(self):
        import cd_images
        import cd_test
        members = [("m.com", module()), ("sous/n.com", module(0x0150)), ("t.txt", b"texte")]
        iso = cd_test.CdTest.iso(self, "source.iso", members)
        damaged = cd_test.Iso(iso)
        damaged.set_extent("SOUS", *damaged.root)  # a loop to the root
        for name, data in (("jeu.bin", cd_images.raw(iso, 2) + cd_images.audio(4)),
                           ("jeu.mdf", cd_images.raw(iso, 1, with_subchannels=True)),
                           ("jeu.nrg", cd_images.nrg(cd_images.raw(iso, 1), 2352, 0x0600)),
                           ("boucle.iso", bytes(damaged.data))):
            write(self.path("cd", name), data)
        # One first word each: the host directory's order is the host's own.
        found = 0
        for name in ("jeu.bin", "jeu.mdf", "jeu.nrg", "boucle.iso"):
            found += self.assertSameAsLinux("cd/" + name).count(b"CONTAMINE")
        self.assertEqual(found, 7)
        self.assertSameAsLinux("cd/jeu.nrg\\sous")
        # Read-only: no question, nothing written.
        self.assertSameAsLinux("cd/jeu.bin", "/DEL")
        self.assertEqual(self.bytes_of(os.path.join("cd", "jeu.bin")),
                         cd_images.raw(iso, 2) + cd_images.audio(4))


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


class Removal(WineContainerTest):
    """/DEL on a member of a ZIP archive of a host directory: written again
    without it as the Linux program writes it, the member's bytes zeroed in
    the old file, which goes; or, where it cannot be, nothing changed."""

    def both_sides(self, path, data):
        """The same bytes at `path` under linux/ and windows/; the Windows
        one also held open here, so that its old file can be read once it
        has lost its name (a second link would have it refused)."""
        write(self.path("linux", path), data)
        write(self.path("windows", path), data)
        self.old = open(self.path("windows", path), "rb")
        self.addCleanup(self.old.close)
        self.written_at = os.fstat(self.old.fileno()).st_mtime_ns

    def old_bytes(self):
        self.old.seek(0)
        return self.old.read()

    def assertSound(self, path):
        result = subprocess.run(["unzip", "-tqq", self.path(path)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def assertZeroedOver(self, before, removed):
        """The old file, through its link: as it was, but for zeros, all
        inside the removed members' bytes (local header to the next one)."""
        old = self.old_bytes()
        self.assertEqual(len(old), len(before))
        with zipfile.ZipFile(io.BytesIO(before)) as archive:
            starts = sorted(info.header_offset for info in archive.infolist())
            spans = []
            for info in archive.infolist():
                if info.filename in removed:
                    later = [s for s in starts if s > info.header_offset]
                    end = later[0] if later else before.rindex(b"PK\x01\x02", 0,
                                                                len(before))
                    spans.append((info.header_offset, end))
        changed = [i for i in range(len(old)) if old[i] != before[i]]
        self.assertTrue(changed)
        self.assertEqual([i for i in changed if old[i] != 0], [])
        self.assertEqual([i for i in changed if not any(a <= i < z for a, z in spans)], [])

    def assertRemoved(self, path, before, removed):
        """Both programs wrote the same archive; every kept member stored as
        before; the Windows side holds nothing but it."""
        after = self.bytes_of(os.path.join("windows", path))
        self.assertEqual(after, self.bytes_of(os.path.join("linux", path)))
        # The original's time of last write, to Windows' 100 ns.
        self.assertEqual(os.stat(self.path("windows", path)).st_mtime_ns // 100,
                         self.written_at // 100)
        self.assertEqual(stored_members(after), {n: stored for n, stored in
                                                 stored_members(before).items()
                                                 if n not in removed})
        self.assertSound(os.path.join("windows", path))
        directory = os.path.dirname(self.path("windows", path))
        self.assertEqual(os.listdir(directory), [os.path.basename(path)])
        if removed:
            self.assertZeroedOver(before, removed)
        else:
            self.assertEqual(after, before)
            self.assertEqual(self.old_bytes(), before)

    def test_a_member_of_a_zip_is_removed_as_on_linux(self):
        text = b"texte ordinaire\n" * 40
        cases = (
            # what, kind, members, answers, removed, first word
            ("one member", "zip", [("m.com", module()), ("n.txt", text), ("p.txt", b"court")],
             b"o", {"m.com"}, "jeux"),
            ("two, the second from the archive the first wrote", "zip",
             [("m1.com", module()), ("t.txt", text), ("sous/m2.com", module(0x0300))], b"oo",
             {"m1.com", "sous/m2.com"}, "jeux"),
            ("answered n, then o", "zip0", [("k.com", module()), ("d.com", module(0x0180))],
             b"no", {"d.com"}, "jeux"),
            ("answered n", "zip", [("k.com", module()), ("n.txt", text)], b"n", set(), "jeux"),
            ("a path typed through the archive", "zip",
             [("a.txt", text), ("sous/m.com", module()), ("sous/t.txt", text)], b"o",
             {"sous/m.com"}, "jeux/sous/r.zip/sous"),
        )
        for what, kind, members, answers, removed, word in cases:
            with self.subTest(what):
                for side in ("linux", "windows"):
                    if os.path.isdir(self.path(side)):
                        shutil.rmtree(self.path(side))
                before = self.make(kind, "r.zip", members)
                os.remove(self.path("r.zip"))
                self.both_sides("jeux/sous/r.zip", before)
                out = self.assertSameAsLinux(word, "/DEL", stdin=answers,
                                             cwd=self.path("windows"),
                                             linux_cwd=self.path("linux"))
                self.assertEqual(out.count(DESTROYED), len(removed))
                self.assertRemoved("jeux/sous/r.zip", before, removed)

    def test_a_member_of_a_self_extractor(self):
        archive = self.make("zip", "a.zip", [("x1.com", module(0x0150)),
                                             ("x2.txt", b"texte\n" * 30)])
        stub = b"MZ" + module(0x0140, 2048)[2:]
        write(self.path("auto.exe"), stub + archive)
        container_test.run("zip", "-q", "-A", "auto.exe", cwd=self.tmp)  # offsets from the stub
        before = self.bytes_of("auto.exe")
        os.remove(self.path("auto.exe"))
        self.both_sides("auto.exe", before)
        # The program is a module too: kept (n), then its member removed (o).
        out = self.assertSameAsLinux("auto.exe", "/DEL", stdin=b"no", cwd=self.path("windows"),
                                     linux_cwd=self.path("linux"))
        self.assertIn(line_detected("x1.com") + PROMPT + DESTROYED, out)
        self.assertEqual(self.bytes_of("windows/auto.exe")[:len(stub)], stub)
        self.assertRemoved("auto.exe", before, {"x1.com"})

    def test_where_no_removal_can_be_done_it_is_told_as_on_linux(self):
        inner = self.make("zip", "in.zip", [("m.com", module())])
        for kind, name, members in (("lzh", "r.lzh", [("m.com", module())]),
                                    ("zip0", "out.zip", [("in.zip", inner)])):
            with self.subTest(kind):
                data = self.make(kind, os.path.join(kind, name), members)
                out = self.assertSameAsLinux(kind, "/DEL", stdin=b"o")
                self.assertEqual(out.count(IMPOSSIBLE), 1)
                self.assertEqual(self.bytes_of(os.path.join(kind, name)), data)

    def test_an_archive_that_cannot_be_written_again_is_left_as_it_was(self):
        members = [("m.com", module()), ("n.txt", bytes(range(256)) * 64)]

        def small_files():
            # Files no larger than a few KiB: the new archive cannot be written.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        def swapped():
            # The archive replaced by a copy of itself during the question.
            shutil.copy(self.path("r", "r.zip"), self.path("r", "copie"))
            os.rename(self.path("r", "copie"), self.path("r", "r.zip"))

        # (A read-only archive is refused before the question: see
        # test_refused_before_the_question_as_on_linux.)
        for case, reason in (("small files", "écriture impossible"),
                             ("swapped", None)):
            with self.subTest(case):
                before = self.make("zip0", "r/r.zip", members)
                self.assertGreater(len(before), 4096)
                if case == "swapped":
                    out, status = self.prompt_then(swapped, words=("r", "/DEL"))
                    err = b""
                else:
                    result = subprocess.run(
                        [WINE, EXE, "r", "/DEL"], input=b"o", capture_output=True,
                        cwd=self.tmp, timeout=120, start_new_session=True,
                        preexec_fn=small_files if case == "small files" else None)
                    out, status, err = result.stdout, result.returncode, result.stderr
                self.assertReport(out, BANNER + OPTION_ON + header("r") + line_ok("r.zip")
                                  + header("r\\r.zip") + line_detected("m.com") + PROMPT
                                  + failure_warning("m.com") + line_ok("n.txt") + summary(3, 1))
                self.assertEqual(status, 1)
                if reason:
                    self.assertIn(("brasquel: suppression impossible de r\\r.zip\\m.com : "
                                   + reason).encode("cp437"), err)
                self.assertEqual(self.bytes_of("r/r.zip"), before)
                self.assertEqual(os.listdir(self.path("r")), ["r.zip"])
                shutil.rmtree(self.path("r"))


class Refusals(WineContainerTest):
    """What no removal may be done on is said in place of the question,
    by both programs alike, the archive unchanged."""

    def test_refused_before_the_question_as_on_linux(self):
        members = [("m.com", module()), ("n.txt", b"texte\n" * 40)]
        data = self.make("zip", "r.zip", members)
        os.remove(self.path("r.zip"))

        def read_only(top):  # Wine: FILE_ATTRIBUTE_READONLY; root too on Linux
            write(os.path.join(top, "r", "r.zip"), data, mode=0o444)

        def linked(top):  # the second link outside the walk
            write(os.path.join(top, "r", "r.zip"), data)
            os.link(os.path.join(top, "r", "r.zip"), os.path.join(top, "autre.zip"))
        for make, reason in ((read_only, "archive protégée en écriture"),
                             (linked, "archive à plusieurs liens")):
            with self.subTest(reason):
                try:
                    out = self.assertSameCleaning(make, "r", "/DEL", keys=b"o", separately=True)
                    self.assertEqual(out, BANNER + OPTION_ON + header("r") + line_ok("r.zip")
                                     + header("r/r.zip") + line_detected("m.com") + IMPOSSIBLE
                                     + line_ok("n.txt") + summary(3, 1))
                    self.assertEqual(self.errors, ("brasquel: suppression impossible de "
                                                   "r/r.zip\\m.com : %s : elle n'est pas "
                                                   "modifiée\n" % reason).encode())
                    self.assertEqual(self.files(self.path("linux")), sorted(self.before))
                    for name, before in self.before.items():
                        self.assertEqual(self.bytes_of(self.path("linux", name)), before)
                finally:
                    for side in ("linux", "windows"):
                        shutil.rmtree(self.path(side), ignore_errors=True)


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

    def test_a_removal_inside_an_image_writes_what_linux_writes(self):
        # One image, copied: mkfs gives each volume a serial number of its own.
        for side in ("linux", "windows"):
            os.makedirs(self.path(side))
        Disk.floppy(self.path("linux", "a.img")).fill(self.contents, self.path("scratch"))
        shutil.copy(self.path("linux", "a.img"), self.path("windows", "a.img"))
        out = self.assertSameAsLinux("a.img", "/DEL", stdin=b"on", typed_with_slashes=True,
                                     cwd=self.path("windows"), linux_cwd=self.path("linux"))
        self.assertIn("Détruit !".encode(), out)
        with open(self.path("linux", "a.img"), "rb") as lin, \
                open(self.path("windows", "a.img"), "rb") as win:
            self.assertEqual(win.read(), lin.read())

    bytes_of = container_test.ContainerTest.bytes_of

    def test_removals_as_on_linux(self):
        """The Linux program's image removals, under Wine: answered o and n,
        in a partition, from an inner directory, an image met in the walk, a
        write-protected image file, a cross-linked module, without archives."""
        scratch = self.path("scratch")
        contents = self.contents + [("JEUX\M2.COM", module(0x0140, 3000), 0)]

        def floppy(name="a.img", mode=None):
            def make(top):
                os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
                Disk.floppy(os.path.join(top, name)).fill(contents, scratch)
                if mode is not None:
                    os.chmod(os.path.join(top, name), mode)
            return make

        def partitioned(top):
            _, second = Disk.hard_disk(os.path.join(top, "disque.img"), 40, [(16, 16), (16, 16)])
            second.fill(contents, scratch)

        def cross_linked(top):
            floppy()(top)
            fat = Fat(os.path.join(top, "a.img"))
            chain = fat.chain(fat.find("JEUX\\M2.COM")[1])
            fat.set_entry(fat.chain(fat.find("LISEZ.TXT")[1])[0], chain[2])
            fat.save(os.path.join(top, "a.img"))

        def named_and_protected(top):  # attributes kept but read-only; long names
            Disk.floppy(os.path.join(top, "a.img")).fill(
                [("M1.COM", module(), READ_ONLY), ("M2.COM", module(), READ_ONLY | HIDDEN | SYSTEM),
                 ("Un nom long.com", module(0x0140, 5000), 0), ("GARDE.TXT", b"g" * 900, READ_ONLY)],
                scratch)

        def archive_inside(top):
            packed = self.make("zip", "jeux.zip", [("jeu.com", module(0x0160))])
            Disk.floppy(os.path.join(top, "a.img")).fill(
                [("PROG.COM", module(), 0), ("JEUX.ZIP", packed, 0)], scratch)

        def image_inside(top):
            floppy("f.img")(self.tmp)
            self.make("zip", os.path.join(top, "z", "dehors.zip"),
                      [("f.img", self.bytes_of(self.path("f.img")))])

        def logical(top):
            os.makedirs(os.path.join(top, "d"))
            parts = Disk.hard_disk(os.path.join(top, "d", "disque.img"), 64, [(16, 16)],
                                   logical=[(16, 16), (16, 16)])
            for number, part in zip((1, 5, 6), parts):
                part.fill([("L%d.TXT" % number, b"l" * (100 + number), 0), "JEUX\\",
                           ("JEUX\\P%d.COM" % number, module(), 0)], scratch)

        protected = floppy(mode=0o444)
        cases = [
            # (name, fixture, words, keys, image written)
            ("o et n", floppy(), ("a.img", "/DEL"), b"ono", True),
            ("n", floppy(), ("a.img", "/DEL"), b"nnn", False),
            ("partition", partitioned, ("disque.img:2", "/DEL"), b"ooo", True),
            ("répertoire", floppy(), ("a.img\\JEUX\\CAFÉ", "/DEL"), b"o", True),
            ("dans le parcours", floppy("arbre/a.img"), ("arbre", "/DEL"), b"ooo", True),
            ("protégée", protected, ("a.img", "/DEL"), b"ooo", False),
            ("protégée dans le parcours", floppy("arbre/a.img", 0o444), ("arbre", "/DEL"),
             b"ooo", False),
            ("chaîne croisée", cross_linked, ("a.img\\JEUX", "/DEL"), b"o", False),
            ("sans archives", floppy("arbre/a.img"), ("--sans-archives", "arbre", "/DEL"),
             b"", False),
            ("sans archives, tapée", floppy(), ("--sans-archives", "a.img", "/DEL"), b"ooo",
             True),
            ("attributs et noms longs", named_and_protected, ("a.img", "/DEL"), b"ooo", True),
            ("archive dans l'image", archive_inside, ("a.img", "/DEL"), b"o", True),
            ("image dans une archive", image_inside, ("z", "/DEL"), b"", False),
            ("lecteurs logiques", logical, ("d", "/DEL"), b"ono", True),
            ("lecteur logique tapé", logical, ("d/disque.img\\6", "/DEL"), b"o", True),
        ]
        for name, make, words, keys, written in cases:
            with self.subTest(case=name):
                try:
                    out = self.assertSameCleaning(make, *words, keys=keys)
                    changed = [f for f in self.before
                               if self.before[f] != self.bytes_of(self.path("linux", f))]
                    self.assertEqual(bool(changed), written, changed)
                    self.assertEqual(out.count("Détruit !".encode()),
                                     keys.count(b"o") if written else 0, out)
                finally:
                    for side in ("linux", "windows"):
                        shutil.rmtree(self.path(side), ignore_errors=True)

    def test_the_image_written_is_the_file_read_while_the_question_waits(self):
        """Shrunk while the question waits, the image is not grown again;
        renamed away and replaced, the file read is the one written, and the
        new file at its name is left alone: as on Linux."""
        Disk.floppy(self.path("a.img")).fill([("PROG.COM", module(), 0)], self.path("scratch"))
        original = self.bytes_of("a.img")
        fat = Fat(self.path("a.img"))
        end = fat.cluster_at(fat.find("PROG.COM")[1]) + 512  # the module's cluster ends it
        out, _ = self.prompt_then(lambda: os.truncate(self.path("a.img"), end),
                                  ("a.img", "/DEL"))
        self.assertIn(windows_bytes(DESTROYED), out)
        self.assertEqual(os.path.getsize(self.path("a.img")), end)

        write(self.path("a.img"), original)

        def replace():
            os.rename(self.path("a.img"), self.path("lu.img"))
            write(self.path("a.img"), original)

        out, _ = self.prompt_then(replace, ("a.img", "/DEL"))
        self.assertIn(windows_bytes(DESTROYED), out)
        self.assertEqual(self.bytes_of("a.img"), original)
        removed = Fat(self.path("lu.img"))
        self.assertEqual(removed.data[removed.find("PROG.COM", deleted=True)[0]], 0xE5)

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


class OnTheHelpersConsole(Running):
    """brasquel.exe (or its test build) run by the tests' helper on a
    pseudo-terminal of the test's own (which gives Wine a console that works
    without a display), its standard streams files of the test's, until the
    helper sends it Ctrl-C."""

    def __init__(self, test, program, words, cwd, stdin=b"", env=None):
        self.test = test
        self.paths = {k: test.path("helper-" + k) for k in ("in", "out", "err")}
        if stdin:
            write(self.paths["in"], stdin)
        else:  # a FIFO with a writer: an answer is waited for, never the end of input
            os.mkfifo(self.paths["in"])
            self.writer = os.open(self.paths["in"], os.O_RDWR)
            test.addCleanup(os.close, self.writer)
        self.master, slave = os.openpty()
        test.addCleanup(os.close, self.master)
        command = [WINE, HELPER_EXE, "ctrl", "0", "..\\go", "..\\helper-in",
                   "..\\helper-out", "..\\helper-err", program, *words]
        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                        cwd=cwd, env=env, start_new_session=True)
        os.close(slave)
        test.addCleanup(lambda: self.process.poll() is None and self.process.kill())

    def read(self, name):
        try:
            with open(self.paths[name], "rb") as f:
                return f.read()
        except OSError:
            return b""

    @property
    def out(self):
        return self.read("out")

    @property
    def err(self):
        return self.read("err")

    def pump(self, timeout):
        """What the helper's console shows, read and left: a full terminal
        would stop it; the run's own streams are files."""
        if select.select([self.master], [], [], timeout)[0]:
            try:
                os.read(self.master, 65536)
            except OSError:
                time.sleep(timeout)

    def ended(self):
        return self.out, self.process.returncode, self.err


class Interruptions(WineContainerTest):
    """Both programs interrupted at the same point of the same fixture, on
    copies of it: the Linux program by SIGINT, brasquel.exe by the Ctrl-C
    that the tests' helper sends to its console (GenerateConsoleCtrlEvent:
    Wine's console cannot be made to send the key). The same report, the
    same messages and status, and afterwards the same files."""

    def run_both(self, make, words, ready, faults="", stdin=b""):
        """`make(top)` builds the fixture under linux/ and windows/; each
        program runs in its copy until `ready(run, top, linux)`, and is
        interrupted then. Returns the Linux program's report, status and
        error stream, once brasquel.exe is found to have given the same."""
        for side in ("linux", "windows"):
            os.makedirs(self.path(side))
            make(self.path(side))
        windows_words = [w.replace("/", "\\") if not w.startswith("/") else w for w in words]
        env = dict(os.environ, BRASQUEL_FAULTS=faults)
        linux = Running(self, [FAULTS_BINARY if faults else BINARY, *words], stdin=stdin,
                        env=env, cwd=self.path("linux"))
        linux.wait_until(lambda: ready(linux, self.path("linux"), True), "linux")
        linux.process.send_signal(signal.SIGINT)
        out, status, err = linux.finish()
        err = err.replace(b"[tone 1000 200]\n", b"")
        windows = OnTheHelpersConsole(self, FAULTS_EXE if faults else EXE, windows_words,
                                      self.path("windows"), stdin, env)
        windows.wait_until(lambda: ready(windows, self.path("windows"), False), "windows")
        write(self.path("go"), b"")
        got, got_status, got_err = windows.finish()
        os.remove(self.path("go"))
        for path in windows.paths.values():
            os.remove(path)
        got_err = got_err.replace(b"\r\n", b"\n").replace(b"[tone 1000 200]\n", b"")
        self.assertReport(got, windows_form(out))
        self.assertEqual(got_err.decode("cp437"), windows_form(err).decode())
        self.assertEqual(got_status, status)
        return out, status, err

    def test_during_the_rewrite_of_a_large_zip(self):
        """Interrupted in the middle of the copy: the original as it was,
        no copy left beside it on either system."""
        def make(top):
            sparse_zip(os.path.join(top, "t", "r.zip"), 128 << 20)

        def copying(run, top, linux):
            copy = (nameless_copy(run.process.pid, os.path.join(top, "t")) if linux
                    else named_copy(os.path.join(top, "t")))
            return (copy or 0) > 1 << 20
        out, status, err = self.run_both(make, ("t", "/DEL"), copying, stdin=b"o")
        self.assertEqual(out, BANNER + OPTION_ON + header("t") + line_ok("r.zip")
                          + header("t/r.zip") + line_detected("m.com") + PROMPT)
        self.assertEqual((status, err), (1, interrupted("Ctrl-C")))
        sparse_zip(self.path("r.zip"), 128 << 20)
        for side in ("linux", "windows"):
            self.assertEqual(os.listdir(self.path(side, "t")), ["r.zip"], side)
            self.assertEqual(digest(self.path(side, "t", "r.zip")), digest(self.path("r.zip")))

    def test_at_a_question_and_in_the_middle_of_an_archive(self):
        members = [("a.txt", b"a" * 40), ("sous/b.txt", b"b" * 40), ("c.com", module())]
        cases = [  # what, fixture's archive, words, faults, ready, report, status
            ("at a question answered from a pipe", "q/r.zip", ("q", "/DEL"), "",
             lambda run, top, linux: PROMPT in run.out,
             OPTION_ON + header("q") + line_ok("r.zip") + header("q/r.zip") + line_ok("a.txt")
             + line_detected("c.com") + PROMPT, 1),
            ("as a member is read", "w/r.zip", ("w",), "pause:b.txt",
             lambda run, top, linux: b"[pause b.txt]" in run.err,
             OPTION_ABSENT + header("w") + line_ok("r.zip") + header("w/r.zip")
             + line_ok("a.txt") + line_detected("c.com") + header("w/r.zip\\sous") + b"\nb.txt",
             1),
        ]
        for what, archive, words, faults, ready, report, expected_status in cases:
            with self.subTest(what):
                data = self.make("zip", archive, members)
                os.remove(self.path(archive))
                out, status, err = self.run_both(
                    lambda top: write(os.path.join(top, archive), data), words, ready, faults)
                self.assertEqual(out, BANNER + report)
                self.assertEqual((status, err.replace(b"[pause b.txt]\n", b"")),
                                 (expected_status, interrupted("Ctrl-C")))
                for side in ("linux", "windows"):
                    self.assertEqual(self.bytes_of(os.path.join(side, archive)), data)
                    shutil.rmtree(self.path(side))

    def test_what_wine_cannot_send_ends_the_run_alike(self):
        """Ctrl-Break and the console's close, delivered to brasquel.exe's
        handler by its test build as Windows would (Wine sends neither),
        end the run as Ctrl-C does, with their own cause."""
        members = [("a.txt", b"a" * 40), ("sous/b.txt", b"b" * 40), ("c.com", module())]
        self.make("zip", "w/r.zip", members)
        report = (BANNER + OPTION_ABSENT + header("w") + line_ok("r.zip") + header("w/r.zip")
                  + line_ok("a.txt") + line_detected("c.com") + header("w/r.zip\\sous")
                  + b"\nb.txt")
        for fault, cause in (("ctrlbreak:b.txt", "Ctrl-Break"),
                             ("ctrlclose:b.txt", "console fermée")):
            with self.subTest(fault):
                env = dict(os.environ, BRASQUEL_FAULTS=fault)
                out, status, err = self.run_scanner("w", binary=FAULTS_BINARY, env=env)
                self.assertReport(out, windows_form(report))
                self.assertEqual((status, err.decode("cp437")),
                                 (1, "[tone 1000 200]\n" + interrupted(cause).decode()))


if __name__ == "__main__":
    unittest.main()
