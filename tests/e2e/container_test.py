"""container_test.py: archives and CD images walked into: every format on the
probe's boundaries, nesting, typed paths through containers, and hostile
containers, each report compared whole."""
import bz2
import json
import lzma
import os
import resource
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zipfile
import zlib

from dos_formats import crc16
from harness import (BANNER, BINARY, DESTROYED, IMPOSSIBLE, OPTION_ABSENT, OPTION_ON, PROMPT,
                     ScannerTest,
                     b, failure_warning, header, is_module, line_detected, line_read_error, line_ok, line_open_error,
                     module, planted, readdir_order, summary, write)


# Resident memory that shows unbounded growth (KiB): the sanitizers' shadow
# memory and quarantine take several times what the program itself does.
SANITIZED = os.environ.get("BRASQUEL_SANITIZED") == "1"
MEMORY_BOUND = (4 if SANITIZED else 1) * 16 * 1024

# Writes ZIP archives of Shrink, Reduce and Implode with the test compressors.
LEGACY_ZIP = os.environ.get("LEGACY_ZIP", os.path.join(os.path.dirname(BINARY), "tests",
                                                        "legacy_zip"))


def sample_archives():
    """The archives written by DOS-era programs, beside the checkout or one
    of its parent folders; None where they are absent."""
    named = os.environ.get("BRASQUEL_SAMPLE_ARCHIVES")
    if named:
        return named
    at = os.path.dirname(os.path.abspath(__file__))
    for _ in range(6):
        candidate = os.path.join(at, "shared", "archives")
        if os.path.exists(os.path.join(candidate, "README.md")):
            return candidate
        at = os.path.dirname(at)
    return None


def stored_members(data):
    """Each member's stored bytes (local header, name, extra, compressed
    data) by name, as they lie in the archive `data`."""
    import io
    members = {}
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        for info in archive.infolist():
            at = info.header_offset
            name_length, extra_length = struct.unpack("<HH", data[at + 26:at + 30])
            members[info.filename] = data[at:at + 30 + name_length + extra_length
                                          + info.compress_size]
    return members


def verdict(name, data):
    return line_detected(name) if is_module(data) else line_ok(name)


def level(members):
    """One level of a container as the walk lists it: (kind, name, payload),
    files and subdirectories in the order first stored."""
    entries, below = [], {}
    for path, data, inner in members:
        parts = [p for p in path.split("/") if p not in ("", ".")]
        if len(parts) == 1:
            entries.append(("file", parts[0], (data, inner)))
        else:
            if parts[0] not in below:
                below[parts[0]] = []
                entries.append(("dir", parts[0], below[parts[0]]))
            below[parts[0]].append(("/".join(parts[1:]), data, inner))
    return entries


class Report:
    """The expected report, built piece by piece."""

    def __init__(self):
        self.pieces, self.checked, self.detected = [], 0, 0

    def file(self, name, data):
        self.checked += 1
        self.detected += is_module(data)
        self.pieces.append(verdict(name, data))

    def container(self, path, members):
        self.pieces.append(header(path))
        queue = []
        for kind, name, payload in level(members):
            if kind == "file":
                data, inner = payload
                self.file(name, data)
                if inner is not None:
                    queue.append((name, inner))
            else:
                queue.append((name, payload))
        for name, inner in queue:
            if not name.startswith("."):
                self.container(path + "\\" + name, inner)

    def whole(self, option=OPTION_ABSENT):
        return BANNER + option + b"".join(self.pieces) + summary(self.checked, self.detected)


def boundaries():
    """Members at every boundary of the probe."""
    big = bytearray(200 * 1024)
    big[2:4] = struct.pack("<H", 0x80FF)          # the farthest block: offset 0x7FFF
    big[0x7FFF:0x8003] = bytes([0x63, 0x19, 0x14, 0xD3])
    return [
        ("a1.com", module(0x0140)),                 # the marker block at the member's end
        ("a2.com", module(0x0140)[:-1]),            # one byte short of the block
        ("a3.com", planted(0x0120, 20, 0x20)),      # shorter than 32 bytes
        ("a4.com", bytes(big)),                     # the block 32 KiB in, 200 KiB member
        ("a5.com", planted(0x00FF, 4096, 0)),       # an address before the member
        ("b/b1.com", module(0x0300, 5000)),         # in a subdirectory
        ("b/c/c1.com", b"ordinaire" * 10),
        ("d/d1.com", module(0x0200)),
    ]


def below(members, names):
    """The members of the level that `names` reach from `members`."""
    for name in names:
        for kind, entry, payload in level(members):
            if entry == name:
                members = payload if kind == "dir" else payload[1]
                break
        else:
            raise KeyError(name)
    return members


def run(*command, cwd=None):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True, timeout=120)


def zip_of_method(path, members, method, compress):
    """A ZIP whose members are `compress`ed and stored under `method`: written
    stored, then its method, CRC and sizes set as that method's writer would."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members:
            archive.writestr(name, compress(data))
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for name, plain in members:
        for signature, at, name_at in ((b"PK\x03\x04", 8, 30), (b"PK\x01\x02", 10, 46)):
            where = data.find(signature)
            while data[where + name_at:where + name_at + len(name)] != name.encode():
                where = data.find(signature, where + 4)
                assert where >= 0, name
            data[where + at:where + at + 2] = struct.pack("<H", method)
            data[where + at + 6:where + at + 10] = struct.pack("<I", zlib.crc32(plain))
            data[where + at + 14:where + at + 18] = struct.pack("<I", len(plain))
    with open(path, "wb") as f:
        f.write(bytes(data))


class ContainerTest(ScannerTest):
    def stage(self, members, name="stage"):
        stage = self.path(name)
        shutil.rmtree(stage, ignore_errors=True)
        for path, data in members:
            write(os.path.join(stage, path), data)
        return stage

    def make(self, kind, archive, members):
        """`members` ((path, bytes), stored in this order) into `archive` with
        the Debian tool for `kind`."""
        stage = self.stage(members)
        target = self.path(archive)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        paths = [path for path, _ in members]
        if kind == "zip":
            run("zip", "-q", "-X", "-D", "-9", target, *paths, cwd=stage)
        elif kind == "zip0":
            run("zip", "-q", "-X", "-D", "-0", target, *paths, cwd=stage)
        elif kind == "7z":
            run("7zz", "a", "-bd", "-bso0", "-bsp0", target, *paths, cwd=stage)
        elif kind == "lzh":
            run("jlha", "a", target, *paths, cwd=stage)
        elif kind == "iso":
            run("xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-o", target, ".", cwd=stage)
        elif kind == "arj":
            run("arj", "a", "-m1", target, *paths, cwd=stage)
        elif kind == "arc":
            run("arc", "a", target, *paths, cwd=stage)
        elif kind == "tgz":
            run("tar", "czf", target, "--no-recursion", *paths, cwd=stage)
        elif kind == "tar":
            run("tar", "cf", target, "--no-recursion", *paths, cwd=stage)
        elif kind.startswith("legacy"):
            # legacy:METHOD, or one method a member: legacy:1,0,6/2...
            methods = kind.split(":")[1].split(",")
            words = []
            for i, path in enumerate(paths):
                words += [methods[min(i, len(methods) - 1)], path, path]
            run(LEGACY_ZIP, target, *words, cwd=stage)
        shutil.rmtree(stage)
        with open(target, "rb") as f:
            return f.read()

    def bytes_of(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def named(self, name, members):
        """The report of a first word that names the container `name`: its
        directory's header, its line, then its walk."""
        expected = Report()
        expected.pieces.append(header("."))
        expected.file(name, self.bytes_of(name))
        expected.container("./" + name, members)
        return expected

    def named_report(self, name, lines, detected=0, option=OPTION_ABSENT):
        """The same from the lines of its top level alone."""
        data = self.bytes_of(name)
        return (option + header(".") + verdict(name, data) + header("./" + name)
                + b"".join(lines), len(lines) + 1, detected + is_module(data))

    def assertNamed(self, out, name, lines, detected=0, option=OPTION_ABSENT):
        body, checked, found = self.named_report(name, lines, detected, option)
        self.assertReport(out, BANNER + body + summary(checked, found))

    def assertBoundaries(self, name, members):
        """The container `name` holding the `members` of boundaries(), scanned
        whole: every line, a module found, within the memory bound."""
        out, status, err = self.scan(name)
        expected = self.named(name, [(p, d, None) for p, d in members])
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (1, b""))
        self.assertLess(self.rss_kib, MEMORY_BOUND)
        os.remove(self.path(name))

    def scan(self, *words, timeout=120):
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", self.path("rss"), BINARY,
                                 *words], capture_output=True, cwd=self.tmp, timeout=timeout,
                                start_new_session=True, input=b"")
        with open(self.path("rss")) as f:
            self.rss_kib = int(f.read().split()[-1])
        return result.stdout, result.returncode, result.stderr


class Formats(ContainerTest):
    def test_every_format_on_the_probe_boundaries(self):
        for kind, name in (("zip", "t.zip"), ("zip0", "stocke.zip"), ("7z", "t.7z"),
                           ("lzh", "t.lzh"), ("iso", "t.iso"), ("tgz", "t.tgz"),
                           ("tar", "t.tar"), ("arj", "t.arj"), ("arc", "t.arc")):
            # ARC keeps no directories.
            members = [m for m in boundaries() if kind != "arc" or "/" not in m[0]]
            with self.subTest(kind=kind):
                self.make(kind, name, members)
                out, status, err = self.scan(name)
                expected = self.named(name, [(p, d, None) for p, d in members])
                self.assertReport(out, expected.whole())
                self.assertEqual((status, err), (1, b""))
                os.remove(self.path(name))

    def test_a_container_in_a_directory_keeps_its_line_and_is_walked_after_the_files(self):
        # A self-extracting module: an EXE that is a test module and a ZIP.
        members = [("x1.com", module(0x0150)), ("x2.txt", b"texte\n")]
        archive = self.make("zip", "jeux/arch.zip", members)
        stub = b"MZ" + module(0x0140, 2048)[2:]
        sfx = stub + archive  # offsets left as the archive had them
        write(self.path("jeux", "auto.exe"), sfx)
        # An LHA self-extractor: a program, then the archive.
        lzh = self.make("lzh", "a.lzh", members)
        write(self.path("jeux", "autolha.exe"), b"MZ" + bytes(1500) + lzh)
        os.remove(self.path("a.lzh"))
        os.makedirs(self.path("jeux", "sous"))
        write(self.path("jeux", "sous", "p.com"), module())
        expected = Report()
        expected.pieces.append(header("jeux"))
        queue = []
        for name, is_dir in readdir_order(self.path("jeux")):
            if is_dir:
                queue.append((name, None))
                continue
            with open(self.path("jeux", name), "rb") as f:
                expected.file(name, f.read())
            queue.append((name, [(p, d, None) for p, d in members]))
        for name, inner in queue:
            if inner is None:
                expected.pieces.append(header("jeux/" + name))
                expected.file("p.com", module())
            else:
                expected.container("jeux/" + name, inner)
        out, status, err = self.scan("jeux")
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (1, b""))

        # Turned off, a container is a file like any other, and a word that
        # runs through one names nothing.
        plain = Report()
        plain.pieces.append(header("jeux"))
        for name, is_dir in readdir_order(self.path("jeux")):
            if not is_dir:
                with open(self.path("jeux", name), "rb") as f:
                    plain.file(name, f.read())
        plain.pieces.append(header("jeux/sous"))
        plain.file("p.com", module())
        out, status, err = self.scan("--sans-archives", "jeux")
        self.assertReport(out, plain.whole())
        self.assertEqual((status, err), (1, b""))
        out, status, err = self.scan("--sans-archives", "jeux/arch.zip\\x1.com")
        self.assertEqual(status, 2)
        self.assertNotIn(b"\nx1.com", out)


class Nesting(ContainerTest):
    def nested(self):
        inner = [("n1.com", module(0x0160)), ("n2/n3.com", module(0x0170))]
        inner_zip = self.make("zip", "in.zip", inner)
        lzh = self.make("lzh", "in.lzh", [("l1.com", module(0x0180))])
        outer = [("a.com", b"rien"), ("dedans/in.zip", inner_zip), ("in.lzh", lzh)]
        outer_zip = self.make("zip", "out.zip", outer)
        cd = self.make("iso", "cd.iso", [("cd.com", module()), ("z/out.zip", outer_zip)])
        model_inner = [(p, d, None) for p, d in inner]
        model_outer = [("a.com", b"rien", None), ("dedans/in.zip", inner_zip, model_inner),
                       ("in.lzh", lzh, [("l1.com", module(0x0180), None)])]
        return [("cd.com", module(), None), ("z/out.zip", outer_zip, model_outer)], cd

    def test_a_zip_in_a_zip_in_a_cd_and_every_header_typed_back(self):
        model, _ = self.nested()
        expected = self.named("cd.iso", model)
        out, status, err = self.scan("cd.iso")
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (1, b""))

        # Each header again as the first word: that part of the report,
        # also typed with "/" inside.
        paths = [line[len("Répertoire : "):] for line in out.decode().split("\n")
                 if line.startswith("Répertoire : ")]
        self.assertEqual(len(paths), 8)
        for path in paths[2:]:
            for word in (path, path.replace("\\", "/")):
                part = Report()
                part.container(word, below(model, path.split("\\")[1:]))
                self.assertTrue(word.startswith("./cd.iso"), word)
                got, status, _ = self.scan(word)
                self.assertReport(got, part.whole())
                self.assertEqual(status, 1 if part.detected else 0, word)

    def test_thirty_levels_stop_at_the_budget(self):
        data = self.make("zip", "z.zip", [("fond.com", module())])
        for depth in range(29):
            os.rename(self.path("z.zip" if depth == 0 else "z%d.zip" % (depth - 1)),
                      self.path("s.zip"))
            data = self.make("zip0", "z%d.zip" % depth, [("s.zip", data)])
            os.remove(self.path("s.zip"))
        top = "z28.zip"
        out, status, err = self.scan(top, timeout=60)
        expected = Report()
        expected.pieces.append(header("."))
        expected.file(top, self.bytes_of(top))
        path = "./" + top
        expected.pieces.append(header(path))
        for depth in range(15):  # the top container and 15 nested: 16 in all
            expected.file("s.zip", b"PK")
            path += "\\s.zip"
            expected.pieces.append(header(path))
        expected.file("s.zip", b"PK")
        self.assertReport(out, expected.whole())
        self.assertEqual(status, 2)
        self.assertIn(b"conteneur non explor\xc3\xa9 " + b(path) + b"\\s.zip : plus de 16", err)


class Hostile(ContainerTest):
    def test_hostile_containers_are_told_and_bounded(self):
        cases = {}
        # Overlapping entries: a second central entry for the same bytes.
        plain = self.make("zip0", "p.zip", [("m.com", module())])
        end = plain.rindex(b"PK\x05\x06")
        directory_at = struct.unpack("<I", plain[end + 16:end + 20])[0]
        central = plain[directory_at:end]
        record = plain[end:]
        record = (record[:8] + struct.pack("<HHI", 2, 2, 2 * len(central)) + record[16:])
        cases["chevauche.zip"] = (plain[:end] + central + record,
                                  b"des membres se chevauchent")
        for name, (data, reason) in cases.items():
            write(self.path(name), data)
            out, status, err = self.scan(name)
            self.assertNamed(out, name, [])
            self.assertEqual(status, 2, name)
            self.assertIn(b"impossible d'explorer ./" + b(name) + b" : " + reason, err)

        # What only begins like a container is a file like any other.
        lookalikes = {"faux.zip": b"PK\x03\x04" + b"pas une archive " * 20,
                      "faux.exe": b"MZ" + bytes(5000),
                      "faux.lzh": b"\x20\x00-lh5-" + bytes(200),
                      "faux.iso": bytes(40 * 2048),
                      "faux.tar": b"nom" + bytes(1021),
                      "faux.gz": b"\x1f\x8b\x08" + bytes(100)}
        for name, data in lookalikes.items():
            write(self.path("faux", name), data)
        out, status, err = self.scan("faux")
        expected = Report()
        expected.pieces.append(header("faux"))
        for name, _ in readdir_order(self.path("faux")):
            expected.file(name, lookalikes[name])
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (0, b""))

    def test_truncated_archives_list_what_can_be_read(self):
        members = [("p1.com", module()), ("p2.com", bytes(range(256)) * 40)]
        # The LHA archive loses the end of its second member's data, whose
        # header still lists it; the tar archive the second header.
        first = line_detected("p1.com")
        for kind, name, keep, lines in (
                ("lzh", "coupe.lzh", lambda data: len(data) - 200,
                 [first, line_read_error("p2.com")]),
                ("tar", "coupe.tar", lambda data: 512 + 512 + 100, [first])):
            data = self.make(kind, name, members)
            write(self.path(name), data[:keep(data)])
            out, status, err = self.scan(name)
            self.assertNamed(out, name, lines, detected=1)
            self.assertEqual(status, 1)
            self.assertIn(b"brasquel: archive endommag\xc3\xa9e ./" + b(name) + b" : ", err)

    def test_names_that_climb_out_are_shown_and_never_used(self):
        names = ["../../dehors.com", "/absolu.com", "C:/lecteur.com", "a/../../b.com",
                 "bien/range.com"]
        with zipfile.ZipFile(self.path("grimpe.zip"), "w") as archive:
            for name in names:
                info = zipfile.ZipInfo("x")
                info.filename = name  # as stored, not made safe
                archive.writestr(info, module())
        write(self.path("rss"), b"")
        before = sorted(os.listdir(self.tmp))
        out, status, err = self.scan("grimpe.zip")
        # Shown whole at the top: never split, never joined to a host path.
        body, checked, detected = self.named_report(
            "grimpe.zip", [line_detected(name) for name in names[:4]], detected=4)
        self.assertReport(out, BANNER + body + header("./grimpe.zip\\bien")
                          + line_detected("range.com") + summary(checked + 1, detected + 1))
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "dehors.com")))

    def test_unreadable_members_get_no_verdict(self):
        stage = self.stage([("m.com", module())])
        run("zip", "-q", "-P", "secret", self.path("chiffre.zip"), "m.com", cwd=stage)
        # A member said to be of WavPack (method 97), which is not read.
        plain = bytearray(self.make("zip0", "wv.zip", [("i.com", module())]))
        plain[8:10] = struct.pack("<H", 97)
        central = plain.rindex(b"PK\x01\x02")
        plain[central + 10:central + 12] = struct.pack("<H", 97)
        write(self.path("wv.zip"), bytes(plain))
        for name, member, reason in (("chiffre.zip", "m.com", b"membre chiffr\xc3\xa9"),
                                     ("wv.zip", "i.com", b"(n\xc2\xb0 97)")):
            out, status, err = self.scan(name)
            self.assertNamed(out, name, [line_open_error(member)])
            self.assertEqual(status, 2)
            self.assertIn(b"impossible de lire ./" + b(name) + b"\\" + b(member) + b" : ", err)
            self.assertIn(reason, err)

        # Deflated data damaged where the probe reads: a read error, told after it.
        with zipfile.ZipFile(self.path("abime.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("a.com", bytes(range(256)) * 200)
        data = bytearray(self.bytes_of("abime.zip"))
        start = 30 + len("a.com")
        data[start:start + 40] = bytes(b ^ 0xFF for b in data[start:start + 40])
        write(self.path("abime.zip"), bytes(data))
        out, status, err = self.scan("abime.zip")
        self.assertNamed(out, "abime.zip", [line_read_error("a.com")])
        self.assertEqual(status, 2)
        self.assertIn(b"impossible de lire ./abime.zip\\a.com : donn\xc3\xa9es endommag", err)

        # A member read whole whose bytes do not give its CRC-32: never called clean.
        for kind in ("zip0", "zip"):
            with self.subTest(kind=kind):
                data = bytearray(self.make(kind, "crc.zip", [("c.com", b"court" * 3),
                                                             ("d.com", module())]))
                # In both headers: the member's bytes do not give the CRC-32
                # that the archive says.
                data[14] ^= 1
                central = data.index(b"PK\x01\x02")
                data[central + 16] ^= 1
                write(self.path("crc.zip"), bytes(data))
                out, status, err = self.scan("crc.zip")
                self.assertNamed(out, "crc.zip", [line_read_error("c.com"),
                                                  line_detected("d.com")], detected=1)
                self.assertEqual(status, 1)
                self.assertIn(b"impossible de lire ./crc.zip\\c.com : ", err)

    def test_gigabytes_of_zeros_and_sixty_thousand_members(self):
        # 3 GiB of zeros behind a module's header, deflated to a few MiB.
        with zipfile.ZipFile(self.path("zeros.zip"), "w", zipfile.ZIP_DEFLATED,
                             compresslevel=1) as archive:
            with archive.open("zeros.com", "w", force_zip64=True) as member:
                member.write(module())
                chunk = bytes(64 << 20)
                for _ in range(48):
                    member.write(chunk)
        start = time.monotonic()
        out, status, err = self.scan("zeros.zip", timeout=60)
        self.assertLess(time.monotonic() - start, 20)
        self.assertNamed(out, "zeros.zip", [line_detected("zeros.com")], detected=1)
        self.assertEqual((status, err), (1, b""))
        self.assertLess(self.rss_kib, MEMORY_BOUND)
        os.remove(self.path("zeros.zip"))

        # More than 65,535 members: the count lies in the ZIP64 end record.
        count = 66000
        with zipfile.ZipFile(self.path("foule.zip"), "w") as archive:
            for i in range(count):
                archive.writestr("d%d/f%05d.com" % (i % 7, i), module() if i == 59999 else b"x")
        with open(self.path("foule.zip"), "rb") as f:
            f.seek(-200, os.SEEK_END)
            self.assertIn(b"PK\x06\x06", f.read())
        start = time.monotonic()
        out, status, err = self.scan("foule.zip", timeout=120)
        self.assertLess(time.monotonic() - start, 60)
        self.assertEqual((status, err), (1, b""))
        self.assertTrue(out.endswith(summary(count + 1, 1)), out[-200:])
        # The directory is never held whole: 8 MiB for the whole program (the
        # sanitizer's quarantine keeps what each level's table freed).
        self.assertLess(self.rss_kib, 4 * MEMORY_BOUND if SANITIZED else MEMORY_BOUND // 2)
        whole = out

        # The same written without ZIP64, as old writers did: the end
        # record's count wrapped at 65,536; every entry is still listed.
        data = self.bytes_of("foule.zip")
        record = data.rindex(b"PK\x06\x06")
        size, offset = struct.unpack("<QQ", data[record + 40:record + 56])
        wrapped = count % 65536
        write(self.path("foule.zip"), data[:record] + b"PK\x05\x06" + struct.pack(
            "<HHHHIIH", 0, 0, wrapped, wrapped, size, offset, 0))
        out, status, err = self.scan("foule.zip", timeout=120)
        self.assertEqual((status, err), (1, b""))
        self.assertReport(out, whole)

    def test_an_lha_archive_of_many_members_is_read_in_one_pass(self):
        # liblhasa reads forward only: opened each from the archive's start,
        # the members of this one once took minutes.
        # Written here, stored (-lh0-) with level-0 headers: jlha drops
        # members of so large a command line.
        count = 10000
        with open(self.path("beaucoup.lzh"), "wb") as f:
            for i in range(count):
                data = module() if i == count - 1 else b"x%d" % i
                name = b"F%05d.COM" % i
                header = (b"-lh0-" + struct.pack("<IIIBBB", len(data), len(data), 0x5A000000,
                                                 0x20, 0, len(name)) + name
                          + struct.pack("<H", crc16(data)))
                f.write(bytes([len(header), sum(header) & 0xFF]) + header + data)
            f.write(b"\0")
        start = time.monotonic()
        out, status, err = self.scan("beaucoup.lzh", timeout=120)
        self.assertLess(time.monotonic() - start, 5)  # once about 11 s here
        self.assertEqual((status, err), (1, b""))
        self.assertTrue(out.endswith(summary(count + 1, 1)), out[-200:])

    def test_the_methods_that_libraries_read_on_the_probe_boundaries(self):
        members = boundaries()

        def zstd(data):
            return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, check=True,
                                  capture_output=True).stdout

        for method, compress in ((8, lambda d: zlib.compress(d, 9)[2:-4]),
                                 (12, bz2.compress),
                                 (14, None),  # Python's own LZMA writer
                                 (95, lambda d: lzma.compress(d, lzma.FORMAT_XZ)),
                                 (93, zstd)):
            with self.subTest(method=method):
                name = "n%d.zip" % method
                if compress is None:
                    with zipfile.ZipFile(self.path(name), "w", zipfile.ZIP_LZMA) as archive:
                        for path, data in members:
                            archive.writestr(path, data)
                else:
                    zip_of_method(self.path(name), members, method, compress)
                self.assertBoundaries(name, members)

    def test_zip64_and_an_empty_archive(self):
        with zipfile.ZipFile(self.path("z64.zip"), "w") as archive:
            with archive.open("m.com", "w", force_zip64=True) as member:
                member.write(module())
        write(self.path("vide.zip"), b"PK\x05\x06" + bytes(18))
        for name, lines, detected in (("z64.zip", line_detected("m.com"), 1),
                                      ("vide.zip", b"", 0)):
            out, status, err = self.scan(name)
            self.assertNamed(out, name, [lines] if lines else [], detected)
            self.assertEqual((status, err), (detected, b""))


class LegacyMethods(ContainerTest):
    def test_shrink_reduce_and_implode_on_the_probe_boundaries(self):
        members = boundaries()
        for method in ("1", "2", "3", "4", "5", "6", "6/2", "6/4", "6/6"):
            with self.subTest(method=method):
                name = "m%s.zip" % method.replace("/", "-")
                self.make("legacy:" + method, name, members)
                self.assertBoundaries(name, members)

    def test_only_what_the_probe_needs_is_decoded(self):
        # A module of 3 MiB whose compressed data are damaged near their
        # end: the probe never decodes that far.
        data = module(0x0140, 3 << 20)
        for method in ("1", "5", "6/6"):
            with self.subTest(method=method):
                archive = bytearray(self.make("legacy:" + method, "long.zip", [("l.com", data)]))
                directory = archive.rindex(b"PK\x01\x02")
                for at in range(directory - 600, directory - 100):
                    archive[at] ^= 0x5A
                write(self.path("long.zip"), bytes(archive))
                out, status, err = self.scan("long.zip")
                self.assertNamed(out, "long.zip", [line_detected("l.com")], detected=1)
                self.assertEqual((status, err), (1, b""))

    def test_the_archives_of_dos_era_programs(self):
        folder = sample_archives()
        if folder is None:
            self.skipTest("no shared/archives beside the checkout, nor BRASQUEL_SAMPLE_ARCHIVES")
        for name in ("shrink.zip", "reduce.zip", "implode.zip"):
            with self.subTest(name=name):
                shutil.copy(os.path.join(folder, "zip", name), self.path(name))
                with zipfile.ZipFile(self.path(name)) as archive:
                    names = archive.namelist()
                out, status, err = self.scan(name)
                self.assertNamed(out, name, [line_ok(member) for member in names])
                self.assertEqual((status, err), (0, b""))


class Removal(ContainerTest):
    def remove(self, *words, answers=b"o", **options):
        result = subprocess.run([BINARY, *words, "/DEL"], input=answers, capture_output=True,
                                cwd=self.tmp, timeout=60, start_new_session=True, **options)
        return result.stdout, result.returncode, result.stderr

    def assertSound(self, name):
        result = subprocess.run(["unzip", "-tqq", self.path(name)], capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_member_of_a_zip_is_removed_and_every_other_kept_as_stored(self):
        text = b"texte ordinaire\n" * 40
        cases = (
            # kind, members, answers, removed, lines of the archive's levels
            ("zip", [("m.com", module()), ("n.txt", text), ("p.txt", b"court")], b"o",
             {"m.com"}, [[line_detected("m.com") + PROMPT + DESTROYED, line_ok("n.txt"),
                          line_ok("p.txt")]]),
            ("legacy:0,1,0", [("n.txt", text), ("s.com", module(0x0200, 3000)),
                              ("p.txt", b"court")], b"o",
             {"s.com"}, [[line_ok("n.txt"), line_detected("s.com") + PROMPT + DESTROYED,
                          line_ok("p.txt")]]),
            # Two modules answered o, then o: the second from the archive the
            # first removal wrote.
            ("zip", [("m1.com", module()), ("t.txt", text), ("sous/m2.com", module(0x0300))],
             b"oo", {"m1.com", "sous/m2.com"},
             [[line_detected("m1.com") + PROMPT + DESTROYED, line_ok("t.txt")],
              [line_detected("m2.com") + PROMPT + DESTROYED]]),
            # Answered n, then o.
            ("zip", [("k.com", module()), ("d.com", module(0x0180))], b"no", {"d.com"},
             [[line_detected("k.com") + PROMPT, line_detected("d.com") + PROMPT + DESTROYED]]),
        )
        for kind, members, answers, removed, levels in cases:
            with self.subTest(kind=kind, answers=answers):
                # Below the top path: its directory is reached through no link.
                before = self.make(kind, "jeux/sous/r.zip", members)
                out, status, err = self.remove("jeux", answers=answers)
                body = header("jeux") + header("jeux/sous") + line_ok("r.zip")
                body += header("jeux/sous/r.zip") + b"".join(levels[0])
                if len(levels) > 1:
                    body += header("jeux/sous/r.zip\\sous") + b"".join(levels[1])
                detected = sum(is_module(d) for _, d in members)
                self.assertReport(out, BANNER + OPTION_ON + body
                                  + summary(len(members) + 1, detected))
                self.assertEqual((status, err), (1, b""))
                after = self.bytes_of("jeux/sous/r.zip")
                kept = {n: stored for n, stored in stored_members(before).items()
                        if n not in removed}
                self.assertEqual(stored_members(after), kept)
                self.assertSound("jeux/sous/r.zip")
                self.assertEqual(sorted(os.listdir(self.path("jeux", "sous"))), ["r.zip"])
                shutil.rmtree(self.path("jeux"))

    def test_a_typed_path_through_the_archive_and_a_member_that_is_an_archive(self):
        # A self-extracting module inside the archive: once removed it is
        # not walked into (its bytes in the old file are zeros by then).
        sfx = b"MZ" + module(0x0140, 2048)[2:] + self.make("zip", "a.zip", [("x.com", module())])
        members = [("sous/auto.exe", sfx), ("sous/t.txt", b"texte"), ("sous/m.com", module())]
        before = self.make("zip", "jeux/r.zip", members)
        out, status, err = self.remove("jeux/r.zip\\sous", answers=b"oo")
        self.assertReport(out, BANNER + OPTION_ON + header("jeux/r.zip\\sous")
                          + line_detected("auto.exe") + PROMPT + DESTROYED + line_ok("t.txt")
                          + line_detected("m.com") + PROMPT + DESTROYED + summary(3, 2))
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(stored_members(self.bytes_of("jeux/r.zip")),
                         {"sous/t.txt": stored_members(before)["sous/t.txt"]})
        self.assertSound("jeux/r.zip")

    def test_a_member_of_a_self_extractor(self):
        members = [("x1.com", module(0x0150)), ("x2.txt", b"texte\n" * 30)]
        archive = self.make("zip", "a.zip", members)
        stub = b"MZ" + module(0x0140, 2048)[2:]
        write(self.path("auto.exe"), stub + archive)
        os.remove(self.path("a.zip"))
        run("zip", "-q", "-A", "auto.exe", cwd=self.tmp)  # offsets counted from the stub
        before = self.bytes_of("auto.exe")
        # The program is a module too: kept (n), then its member removed (o).
        out, status, err = self.remove("auto.exe", answers=b"no")
        self.assertReport(out, BANNER + OPTION_ON + header(".")
                          + line_detected("auto.exe") + PROMPT + header("./auto.exe")
                          + line_detected("x1.com") + PROMPT + DESTROYED + line_ok("x2.txt")
                          + summary(3, 2))
        self.assertEqual((status, err), (1, b""))
        after = self.bytes_of("auto.exe")
        self.assertEqual(after[:len(stub)], stub)
        self.assertEqual(set(stored_members(after)), {"x2.txt"})
        self.assertEqual(stored_members(after)["x2.txt"], stored_members(before)["x2.txt"])
        self.assertSound("auto.exe")

    def test_where_no_removal_can_be_done_nothing_is_asked_nor_changed(self):
        inner = self.make("zip", "in.zip", [("m.com", module())])
        cases = (
            ("lzh", "r.lzh", [("m.com", module())], "m.com", b"membre d'un conteneur LHA"),
            ("arj", "r.arj", [("m.com", module())], "m.com", b"membre d'un conteneur ARJ"),
            ("iso", "r.iso", [("m.com", module())], "m.com", b"membre d'un conteneur ISO 9660"),
            ("zip0", "out.zip", [("in.zip", inner)], "in.zip\\m.com",
             "membre d'un conteneur lui-même dans une archive".encode()),
        )
        for kind, name, members, member, reason in cases:
            with self.subTest(kind=kind):
                before = self.make(kind, name, members)
                out, status, err = self.remove(name)
                inside = member.rsplit("\\", 1)
                body = header(".") + line_ok(name) + header("./" + name)
                if len(inside) > 1:
                    body += line_ok(inside[0]) + header("./%s\\%s" % (name, inside[0]))
                body += line_detected(inside[-1]) + IMPOSSIBLE
                self.assertReport(out, BANNER + OPTION_ON + body
                                  + summary(2 + (len(inside) > 1), 1))
                self.assertEqual(status, 1)
                self.assertEqual(err, b"brasquel: suppression impossible de ./"
                                 + b(name) + b"\\" + b(member) + b" : " + reason
                                 + err.split(reason, 1)[1])
                self.assertEqual(self.bytes_of(name), before)
                os.remove(self.path(name))

        # In JSON Lines: "removal": "impossible".
        self.make("lzh", "r.lzh", [("m.com", module())])
        result = subprocess.run([BINARY, "--json", "r.lzh", "/DEL"], input=b"o",
                                capture_output=True, cwd=self.tmp, timeout=60)
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        self.assertEqual([item for item in lines if item.get("path") == "./r.lzh\\m.com"],
                         [{"path": "./r.lzh\\m.com", "verdict": "detected",
                           "removal": "impossible", "removal_reason":
                           "membre d'un conteneur LHA : seules les archives ZIP sont "
                           "réécrites, rien n'est modifié"}])

    def test_no_key_is_read_where_no_removal_can_be_done(self):
        # The one answer goes to the next question: a member of the outer
        # archive, after one of the archive inside it.
        inner = self.make("zip", "in.zip", [("m.com", module())])
        before = self.make("zip0", "r.zip", [("in.zip", inner), ("sous/p.com", module(0x0200))])
        out, status, err = self.remove("r.zip", answers=b"o")
        body, checked, detected = self.named_report("r.zip", [line_ok("in.zip")],
                                                    option=OPTION_ON)
        self.assertReport(out, BANNER + body + header("./r.zip\\in.zip")
                          + line_detected("m.com") + IMPOSSIBLE + header("./r.zip\\sous")
                          + line_detected("p.com") + PROMPT + DESTROYED
                          + summary(checked + 2, 2))
        self.assertEqual(status, 1)
        self.assertIn(b"suppression impossible de ./r.zip\\in.zip\\m.com", err)
        self.assertEqual(stored_members(self.bytes_of("r.zip")),
                         {"in.zip": stored_members(before)["in.zip"]})

    def test_a_removal_that_fails_leaves_the_archive_as_it_was(self):
        members = [("m.com", module()), ("n.txt", bytes(range(256)) * 64)]

        def small_files():
            # Files no larger than a few KiB: the new archive cannot be written.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        def swapped():
            # The archive replaced by a copy of itself during the question.
            shutil.copy(self.path("r.zip"), self.path("copie"))
            os.rename(self.path("copie"), self.path("r.zip"))

        for case, reason in (("fsize", b"\xc3\xa9criture impossible"),
                             ("swap", "l'archive n'est plus celle qui a été lue".encode())):
            with self.subTest(case=case):
                before = self.make("zip0", "r.zip", members)
                self.assertGreater(len(before), 4096)
                if case == "fsize":
                    out, status, err = self.remove("r.zip", preexec_fn=small_files)
                else:
                    out, status = self.prompt_then(swapped, words=("r.zip", "/DEL"))
                    err = b""
                self.assertNamed(out, "r.zip", [line_detected("m.com") + PROMPT
                                                + failure_warning("m.com"), line_ok("n.txt")],
                                 detected=1, option=OPTION_ON)
                self.assertEqual(status, 1)
                if case == "fsize":
                    self.assertIn(b"suppression impossible de ./r.zip\\m.com : " + reason, err)
                self.assertEqual(self.bytes_of("r.zip"), before)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["r.zip"])
                os.remove(self.path("r.zip"))


if __name__ == "__main__":
    unittest.main()
