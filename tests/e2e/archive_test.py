"""archive_test.py: tar, 7z and RAR archives that are not perfect: the tar
forms common tools write, damaged and cut archives of each format (what is
still read, what is told, the status), the decompression budget, and
archives nested in compressed streams; each report compared whole, and
each message."""
import gzip
import io
import os
import shutil
import struct
import subprocess
import tarfile
import zipfile
import zlib

from command_line_test import json_lines
from container_test import MEMORY_BOUND, ContainerTest, Report, run, verdict
from harness import (BANNER, OPTION_ABSENT, b, header, is_module, line_detected, line_ok,
                     line_open_error, line_read_error, module, planted, summary, write)
from images import Disk
import rar_writer

BLOCK = 512


def text(size, seed=1):
    """Ordinary text, a little different for each seed."""
    words = [b"ligne", b"du", b"texte", b"ordinaire", b"%d" % seed, b"fichier", b"et"]
    out, i = [], seed
    while sum(map(len, out)) < size:
        out.append(words[i % len(words)] + (b"\n" if i % 9 == 0 else b" "))
        i = i * 7 + 3
    return b"".join(out)[:size]


def noise(size, seed=1):
    """Bytes that do not compress, from a small generator of the test's own."""
    out, state = bytearray(), seed
    while len(out) < size:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out += struct.pack("<I", state)
    return bytes(out[:size])


def probe_line(name, data, available, size=None):
    """The line of a member of `size` bytes (`len(data)` unless given) of
    which only the first `available` can be read, `data` being those: its
    verdict when every byte the probe reads (its first 32, then the block
    its marker address points to) is there, else a read error."""
    size = len(data) if size is None else size
    if available >= size:
        return verdict(name, data)
    if available < min(32, size):
        return line_read_error(name)
    if size < 32:
        return line_ok(name)
    offset = ((data[2] | data[3] << 8) - 256) & 0xFFFF
    if offset >= 0x8000 or offset >= size:
        return line_ok(name)
    if min(offset + 32, size) > available:
        return line_read_error(name)
    block = data[offset:min(offset + 32, size)]
    return line_detected(name) if len(block) >= 12 and block[:4] == module()[0x40:0x44] \
        else line_ok(name)


# ---- tar, written byte by byte ------------------------------------------------

def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def checksum_of(block, signed=False):
    block = bytes(block[:148]) + b" " * 8 + bytes(block[156:])
    return sum(byte - 256 if signed and byte > 127 else byte for byte in block)


def tar_header(name, size, kind=b"0", magic=b"ustar\x0000", form="posix", linkname=b"",
               prefix=b"", star=False):
    """One header block. `form` is how the checksum is written: "posix"
    (six digits, a zero, a blank), "ant" (a blank before five digits, a
    zero, a blank: Ant, plexus, Archive::Tar), "blanks" (two blanks before
    the digits, then a zero), "signed" (summed over signed bytes, as old
    tars did)."""
    block = bytearray(BLOCK)
    block[0:len(name)] = name
    block[100:108] = octal(0o644, 8)
    block[108:116] = octal(0, 8)
    block[116:124] = octal(0, 8)
    block[124:136] = octal(size, 12)
    block[136:148] = octal(0o14000000000, 12)
    block[156:157] = kind
    block[157:157 + len(linkname)] = linkname
    block[257:257 + len(magic)] = magic
    if star:
        block[345:345 + len(prefix)] = prefix
        block[508:512] = b"tar\0"
    else:
        block[345:345 + len(prefix)] = prefix
    sum_ = checksum_of(block, signed=form == "signed")
    block[148:156] = {"blanks": b"%7o\0" % sum_, "ant": b"%6o\0 " % sum_}.get(
        form, b"%06o\0 " % sum_)
    return block


def reseal(block, form="posix"):
    """The header's checksum written again after a change."""
    block = bytearray(block)
    block[148:156] = b"%06o\0 " % checksum_of(block)
    return bytes(block)


def padded(data):
    return data + bytes(-len(data) % BLOCK)


def tar_of(entries, end=True):
    """A tar of (header block, data); the offset of each header."""
    out, offsets = bytearray(), []
    for block, data in entries:
        offsets.append(len(out))
        out += block + padded(data)
    if end:
        out += bytes(2 * BLOCK)
    return bytes(out), offsets


def simple_tar(members, **options):
    return tar_of([(tar_header(name.encode(), len(data), **options), data)
                   for name, data in members])


def python_tar(members, format, mode="w"):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode, format=format) as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):  # a hard link to ("link", target)
                info.type = tarfile.LNKTYPE
                info.linkname = data[1]
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def decompressed_cut(compressed, wanted):
    """The fewest bytes of the gzip stream `compressed` that decompress to
    `wanted` bytes or more."""
    low, high = 10, len(compressed)
    while low < high:
        middle = (low + high) // 2
        got = len(zlib.decompressobj(31).decompress(compressed[:middle]))
        if got >= wanted:
            high = middle
        else:
            low = middle + 1
    return low


class ArchiveTest(ContainerTest):
    def scan_whole(self, name, members, *words):
        """Scans `name`: the report against the walk of `members` (path,
        bytes, inner members or None)."""
        out, status, err = self.scan(*words, name)
        expected = self.named(name, members)
        self.assertReport(out, expected.whole())
        return status, err, expected

    def assertDamaged(self, name, lines, messages, status, detected=None):
        """The archive `name` scanned: its top level's `lines`, then exactly
        `messages` (after "brasquel: ") on the error stream."""
        out, got_status, err = self.scan(name)
        found = sum(line.endswith(b"FICHIER CONTAMINE !") for line in lines)
        self.assertNamed(out, name, lines, detected=found if detected is None else detected)
        self.assertEqual(err, b"".join(b"brasquel: " + m + b"\n" for m in messages))
        self.assertEqual(got_status, status)


class TarForms(ArchiveTest):
    """tar as GNU tar, Python, Ant, Archive::Tar, old and v7 tars write it."""

    def test_every_form_is_walked(self):
        long_path = "projet/sources-principales/PROG.COM"
        members = [(long_path, module(0x0160)), ("projet/LISEZ.TXT", text(300))]
        stage = self.stage(members)
        # The first path is the long one, as `tar cf a.tar projet/sources-principales/PROG.COM`.
        run("tar", "cf", self.path("gnu.tar"), *[p for p, _ in members], cwd=stage)
        run("tar", "czf", self.path("gnu.tgz"), *[p for p, _ in members], cwd=stage)
        shutil.rmtree(stage)
        pieces = [("p1.com", module()), ("t.txt", text(2000)), ("p3.com", module(0x0200, 700))]
        long_name = "un-repertoire-au-nom-long/" * 5 + "m.com"
        signed_name = b"\xe9t\xe9-" + b"x" * 40 + b".com"  # Latin-1, summed signed
        forms = {
            # name: (archive, members as the walk lists them)
            "gnu.tar": (None, members),
            "gnu.tgz": (None, members),
            "tab.tar": (simple_tar([("a\tb/PROG.COM", module())] + pieces[1:])[0],
                        [("a\tb/PROG.COM", module())] + pieces[1:]),
            "esc.tar": (simple_tar([("\x1b[2Jx.com", module())] + pieces[1:])[0],
                        [("\x1b[2Jx.com", module())] + pieces[1:]),
            "blanks.tar": (simple_tar(pieces, form="blanks")[0], pieces),
            # Ant, plexus and Archive::Tar: "%6o", a zero, the blank left there.
            "ant.tar": (simple_tar(pieces, form="ant")[0], pieces),
            "v7.tar": (simple_tar(pieces, magic=b"")[0], pieces),
            "gnu-magic.tar": (simple_tar(pieces, magic=b"ustar  \0")[0], pieces),
            "signed.tar": (tar_of([(tar_header(signed_name, 76, form="signed"), module())])[0],
                           [(os.fsdecode(signed_name), module())]),
            "star.tar": (tar_of([(tar_header(b"m.com", 76, prefix=b"star/dans", star=True),
                                  module())])[0], [("star/dans/m.com", module())]),
            "star-sans-ustar.tar": (tar_of([(tar_header(b"m.com", 76, prefix=b"star/dans",
                                                        star=True, magic=b""), module())])[0],
                                    [("star/dans/m.com", module())]),
            "pax.tar": (python_tar([(long_name, module())] + pieces, tarfile.PAX_FORMAT),
                        [(long_name, module())] + pieces),
            "gnu-long.tar": (python_tar([(long_name, module())] + pieces, tarfile.GNU_FORMAT),
                             [(long_name, module())] + pieces),
            "ustar-prefix.tar": (python_tar([(long_name, module())], tarfile.USTAR_FORMAT),
                                 [(long_name, module())]),
            "lien.tar": (python_tar(pieces + [("lien.com", ("link", "p1.com"))],
                                    tarfile.GNU_FORMAT), pieces + [("lien.com", module())]),
        }
        for name, (data, listed) in forms.items():
            with self.subTest(name=name):
                if data is not None:
                    write(self.path(name), data)
                status, err, _ = self.scan_whole(name, [(p, d, None) for p, d in listed])
                self.assertEqual((status, err), (1, b""))

    def test_ordinary_files_are_not_taken_for_containers(self):
        # Files of a Debian system (programs, libraries, headers, texts),
        # real archives left out by their own signatures and Python's tar
        # check: walked or not, the same report, and nothing told.
        signatures = (b"PK", b"MZ", b"7z\xbc\xaf", b"Rar!", b"MSCF", b"\x1f\x8b", b"BZh",
                      b"\xfd7zXZ", b"LZIP", b"\x28\xb5\x2f\xfd", b"\x1f\x9d", b"\x60\xea",
                      b"\x1a")
        picked = []
        for top in ("/usr/include", "/usr/bin", "/usr/share/doc", "/usr/lib/x86_64-linux-gnu"):
            found = 0
            for root, _, names in sorted(os.walk(top)):
                for name in sorted(names):
                    path = os.path.join(root, name)
                    if not os.path.isfile(path) or os.path.islink(path) or \
                            not 0 < os.path.getsize(path) < 256 * 1024:
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                    if data.startswith(signatures) or data[2:7].startswith(b"-l") or \
                            tarfile.is_tarfile(path) or data[510:512] == b"\x55\xaa":
                        continue
                    picked.append(data)
                    found += 1
                if found >= 500:
                    break
        for i, data in enumerate(picked):
            write(self.path("corpus", "f%04d" % i), data)
        plain, status, err = self.scan("--sans-archives", "corpus")
        self.assertEqual(err, b"")
        out, walked_status, err = self.scan("corpus")
        self.assertEqual((out, walked_status, err), (plain, status, b""))
        self.assertGreater(len(picked), 1000)


class TarDamage(ArchiveTest):
    """Plain tars damaged in each field and cut at each kind of place."""

    def base(self):
        # The text's address bytes point into its first 32: read where it is cut.
        self.pieces = [("p1.com", module()), ("t.txt", b"te\x20\x01" + text(2996)),
                       ("p3.com", module(0x0200, 700)), ("z.txt", text(100, 2))]
        data, self.at = simple_tar(self.pieces)
        return data

    def test_damage_is_told_and_read_past(self):
        data = self.base()
        at = self.at
        p1, t, p3, z = (verdict(n, d) for n, d in self.pieces)
        t_data = self.pieces[1][1]

        def with_header(index, change):
            block = bytearray(data[at[index]:at[index] + BLOCK])
            change(block)
            return data[:at[index]] + reseal(block) + data[at[index] + BLOCK:]

        def field(start, value):
            return lambda block: block.__setitem__(slice(start, start + len(value)), value)

        def damaged(what):
            return "archive endommagée ./x.tar : ".encode() + what.encode()

        skipped = "reprise à l'en-tête de l'octet %d (%d octets sautés)"
        bad_checksum = bytearray(data)
        bad_checksum[at[1] + 150] ^= 0x01
        garbage = data[:at[1]] + noise(BLOCK) + data[at[1]:]
        cases = (
            ("somme de contrôle", bytes(bad_checksum), [p1, p3, z],
             ["en-tête invalide à l'octet %d" % at[1],
              skipped % (at[2], at[2] - at[1] - BLOCK)]),
            ("taille négative", with_header(1, field(124, b"\xff" * 12)), [p1, p3, z],
             ["taille négative dans l'en-tête de l'octet %d" % at[1],
              skipped % (at[2], at[2] - at[1] - BLOCK)]),
            ("taille en base 256 démesurée", with_header(1, field(124, b"\x80" + bytes(7) + b"\x7f\xff\xff\xff")),
             [p1, t, p3, z],
             ["taille démesurée dans l'en-tête de l'octet %d" % at[1],
              skipped % (at[2], at[2] - at[1] - BLOCK)]),
            ("bloc étranger", garbage, [p1, t, p3, z],
             ["en-tête invalide à l'octet %d" % at[1], skipped % (at[1] + BLOCK, 0)]),
            ("coupée dans des données", data[:at[1] + BLOCK + 1000],
             [p1, probe_line("t.txt", t_data, 1000)],
             ["archive tronquée : t.txt (en-tête à l'octet %d) s'étend au-delà de sa fin" % at[1]]),
            ("coupée dans un en-tête", data[:at[2] + 100], [p1, t],
             ["en-tête tronqué à l'octet %d" % at[2]]),
            ("coupée dans le bourrage", data[:at[1] + BLOCK + len(t_data) + 10], [p1, t],
             ["archive tronquée : le bloc de l'octet %d est incomplet"
              % (at[1] + BLOCK + len(t_data) // BLOCK * BLOCK)]),
            ("coupée entre deux membres", data[:at[2]], [p1, t], []),
        )
        for case, archive, lines, messages in cases:
            with self.subTest(case=case):
                write(self.path("x.tar"), archive)
                found = sum(line.endswith(b"FICHIER CONTAMINE !") for line in lines)
                self.assertDamaged("x.tar", lines, [damaged(m) for m in messages],
                                   1 if found else (2 if messages else 0))

    def test_a_first_header_damaged_is_still_a_tar(self):
        # The checksum of the first header wrong, its magic still "ustar":
        # the rest is read.
        data = bytearray(self.base())
        data[0] ^= 0x20
        write(self.path("x.tar"), bytes(data))
        self.assertDamaged("x.tar", [verdict(n, d) for n, d in self.pieces[1:]],
                           ["archive endommagée ./x.tar : en-tête invalide à l'octet 0".encode(),
                            ("archive endommagée ./x.tar : reprise à l'en-tête de l'octet %d "
                             "(%d octets sautés)" % (self.at[1], self.at[1] - BLOCK)).encode()], 1)


class CompressedTarDamage(ArchiveTest):
    """A .tgz cut at each kind of place in its compressed stream."""

    def test_cuts_of_a_tgz(self):
        big = planted(0x0180, 32) + noise(150 * 1024)
        pieces = [("p1.com", module()), ("big.bin", big), ("p3.com", module(0x0200))]
        tar, at = simple_tar(pieces)
        tgz = gzip.compress(tar, 6, mtime=0)
        end_block = at[-1] + BLOCK + len(pieces[-1][1]) + (-len(pieces[-1][1]) % BLOCK)
        p1, big_line, p3 = (verdict(n, d) for n, d in pieces)

        def unreadable(offset):
            return ("archive endommagée ./x.tgz : données compressées endommagées ou tronquées : "
                    "illisibles après l'octet %d de l'archive décompressée" % offset).encode()

        cases = (
            ("dans les données", tgz[:decompressed_cut(tgz, at[1] + BLOCK + 100 * 1024)],
             [p1, big_line], [unreadable(at[2])]),
            ("au tiers", tgz[:len(tgz) // 3], [p1, big_line], [unreadable(at[2])]),
            ("dans un en-tête", tgz[:decompressed_cut(tgz, at[2] + 100)], [p1, big_line],
             [unreadable(at[2])]),
            ("dans la fin du flux", tgz[:-4], [p1, big_line, p3], [unreadable(end_block + BLOCK)]),
            ("entière", tgz, [p1, big_line, p3], []),
        )
        for case, data, lines, messages in cases:
            with self.subTest(case=case):
                write(self.path("x.tgz"), data)
                found = sum(line.endswith(b"FICHIER CONTAMINE !") for line in lines)
                self.assertDamaged("x.tgz", lines, messages, 1 if found else 2)

    def test_every_compression(self):
        members = [("a/p1.com", module()), ("a/t.txt", text(5000)), ("p3.com", module(0x0300))]
        tar, _ = simple_tar(members)
        tools = {"x.tar.gz": ["gzip"], "x.tar.bz2": ["bzip2"], "x.tar.xz": ["xz"],
                 "x.tar.zst": ["zstd", "-q"], "x.tar.lz": ["lzip"], "x.tar.Z": ["compress"]}
        model = [(p, d, None) for p, d in members]
        for name, tool in tools.items():
            with self.subTest(name=name):
                data = subprocess.run(tool + ["-c"], input=tar, capture_output=True,
                                      check=True).stdout
                write(self.path(name), data)
                status, err, _ = self.scan_whole(name, model)
                self.assertEqual((status, err), (1, b""))
                self.assertLess(self.rss_kib, MEMORY_BOUND)


def seven_zip_order(path, *options):
    """The paths of a 7z's members in the order 7-Zip stored them."""
    listing = subprocess.run(["7zz", "l", "-slt", *options, path], capture_output=True,
                             check=True).stdout.decode()
    return [line[len("Path = "):] for line in listing.splitlines()
            if line.startswith("Path = ")][1:]


class SevenZip(ArchiveTest):
    def seven_zip(self, name, members, *options):
        """The 7z of `members` written by 7-Zip; `members` in its order."""
        stage = self.stage(members)
        run("7zz", "a", "-bd", "-bso0", "-bsp0", *options, self.path(name),
            *[p for p, _ in members], cwd=stage)
        shutil.rmtree(stage)
        order = seven_zip_order(self.path(name), *[o for o in options if o.startswith("-p")])
        members[:] = sorted(members, key=lambda member: order.index(member[0]))
        return self.bytes_of(name)

    def test_cuts_and_damage(self):
        members = [("p1.com", module()), ("t.txt", text(20000)), ("p3.com", module(0x0200))]
        whole = self.seven_zip("x.7z", members, "-ms=off", "-m0=Copy")
        damaged = next(i for i, (n, _) in enumerate(members) if n == "t.txt")
        header_at = 32 + struct.unpack("<Q", whole[12:20])[0]
        cut = ("impossible d'explorer ./x.7z : archive 7z tronquée : son en-tête, à l'octet %d, "
               "est au-delà de sa fin" % header_at).encode()
        flipped = bytearray(whole)
        flipped[whole.index(members[damaged][1][:64]) + 5000] ^= 0xFF
        ruined = bytearray(whole)
        ruined[header_at + 3] ^= 0xFF
        cases = (
            ("coupée dans les données", whole[:header_at // 2], [], [cut], 2),
            ("coupée dans l'en-tête", whole[:-5], [], [cut], 2),
            ("coupée dans l'en-tête de départ", whole[:20], [],
             ["impossible d'explorer ./x.7z : archive 7z tronquée : son en-tête de départ est "
              "incomplet".encode()], 2),
            ("un octet changé dans un membre", bytes(flipped),
             [line_open_error(n) if i == damaged else verdict(n, d)
              for i, (n, d) in enumerate(members)],
             ["impossible de lire ./x.7z\\t.txt : données endommagées ou illisibles".encode()], 1),
            ("un octet changé dans l'en-tête", bytes(ruined), [],
             ["impossible d'explorer ./x.7z : en-tête de l'archive 7z (octet %d) illisible ou "
              "endommagé" % header_at], 2),
        )
        for case, data, lines, messages, status in cases:
            with self.subTest(case=case):
                write(self.path("x.7z"), data)
                self.assertDamaged("x.7z", lines,
                                   [m if isinstance(m, bytes) else m.encode() for m in messages],
                                   status)

    def test_methods_libarchive_lacks_and_names_not_ascii(self):
        members = [("p1.com", module()), ("t.txt", text(4000))]
        for name, options, reason in (
                ("d64.7z", ["-m0=Deflate64"], "Deflate64"),
                ("arm64.7z", ["-mf=ARM64", "-m0=LZMA"], "filtre ARM64"),
                ("riscv.7z", ["-mf=RISCV", "-m0=LZMA"], "filtre RISC-V")):
            with self.subTest(name=name):
                self.seven_zip(name, members, "-ms=off", *options)
                message = "impossible de lire ./%s\\%%s : méthode de compression non prise en charge (%s)" % (name, reason)
                self.assertDamaged(name, [line_open_error(n) for n, _ in members],
                                   [(message % n).encode() for n, _ in members], 2)
        # Encrypted: its headers (nothing can be listed), or its members.
        self.seven_zip("tete.7z", members, "-psecret", "-mhe=on")
        self.assertDamaged("tete.7z", [], ["impossible d'explorer ./tete.7z : archive aux "
                                           "en-têtes chiffrés".encode()], 2)
        self.seven_zip("membres.7z", members, "-psecret")
        self.assertDamaged("membres.7z", [line_open_error(n) for n, _ in members],
                           [("impossible de lire ./membres.7z\\%s : membre chiffré" % n).encode()
                            for n, _ in members], 2)
        names = [("é/p1.com", module()), ("é/日本語.txt", text(100)), ("ü.com", module(0x0150))]
        self.seven_zip("noms.7z", names)
        status, err, _ = self.scan_whole("noms.7z", [(p, d, None) for p, d in names])
        self.assertEqual((status, err), (1, b""))


class Rar(ArchiveTest):
    """RAR archives written by the tests' own writer (no RAR writer is packaged)."""

    def test_names_of_every_form(self):
        members = [dict(name="é", directory=True), dict(name="é/a.com", data=module()),
                   dict(name="é/ü/日本.txt", data=text(300)), dict(name="c.com", data=module(0x150))]
        model = [("é/a.com", module(), None), ("é/ü/日本.txt", text(300), None),
                 ("c.com", module(0x150), None)]
        dos = [dict(name="\x82t\x82.com", data=module(), name_form="ascii")]
        for name, data, expected in (
                ("unicode.rar", rar_writer.rar4(members), model),
                ("utf8.rar", rar_writer.rar4([dict(m, name_form="utf8") for m in members]), model),
                ("rar5.rar", rar_writer.rar5(members), model),
                ("dos.rar", rar_writer.rar4(dos), [("été.com", module(), None)])):
            with self.subTest(name=name):
                write(self.path(name), data)
                status, err, _ = self.scan_whole(name, expected)
                self.assertEqual((status, err), (1, b""))

    def test_data_not_read_and_damage(self):
        pieces = [dict(name="p1.com", data=module()), dict(name="t.txt", data=text(3000)),
                  dict(name="p3.com", data=module(0x0200))]
        p1, t, p3 = (verdict(m["name"], m["data"]) for m in pieces)
        whole = rar_writer.rar4(pieces)
        # Where each file's header and data lie: the walk of the writer's blocks.
        at, offset = [], 7 + 13
        for m in pieces:
            at.append(offset)
            offset += 32 + len(m["name"]) + len(m["data"])
        rar20 = dict(pieces[1], packed=noise(800), method=0x33, version=20)
        ppmd = dict(pieces[1], packed=bytes([0x80 | 0x20 | 0x05, 0xFF]) + noise(60), method=0x33)
        encrypted = dict(pieces[1], flags=0x0004)
        solid = [dict(m, flags=rar_writer.SOLID) for m in pieces]
        solid[0] = dict(solid[0], packed=noise(80), method=0x33, version=20)
        bad_crc = bytearray(whole)
        bad_crc[at[1] + 20] ^= 0x01
        t_data = pieces[1]["data"]

        def impossible(member, reason):
            return ("impossible de lire ./x.rar\\%s : %s" % (member, reason)).encode()

        def damaged(what):
            return ("archive endommagée ./x.rar : " + what).encode()

        cases = (
            ("données RAR 2.0", rar_writer.rar4([pieces[0], rar20, pieces[2]]),
             [p1, line_open_error("t.txt"), p3],
             [impossible("t.txt", "format non lu (données RAR 1.5/2.0)")]),
            ("PPMd de 256 Mio", rar_writer.rar4([pieces[0], ppmd, pieces[2]]),
             [p1, line_open_error("t.txt"), p3],
             [impossible("t.txt", "mémoire demandée trop grande (PPMd : 256 Mio)")]),
            ("chiffré", rar_writer.rar4([pieces[0], encrypted, pieces[2]]),
             [p1, line_open_error("t.txt"), p3], [impossible("t.txt", "membre chiffré")]),
            ("solide après des données RAR 2.0", rar_writer.rar4(solid, solid_archive=True),
             [line_open_error(m["name"]) for m in pieces],
             [impossible("p1.com", "format non lu (données RAR 1.5/2.0)")]
             + [impossible(m["name"], "archive solide : dépend d'un membre précédent non lu")
                for m in pieces[1:]]),
            ("dictionnaire de RAR 5 de 4 Gio", rar_writer.rar5(
                [pieces[0], dict(pieces[1], packed=noise(100), method=3, dictionary=15), pieces[2]]),
             [p1, line_open_error("t.txt"), p3],
             [impossible("t.txt", "méthode de compression non prise en charge (dictionnaire de "
                                  "4096 Mio)")]),
            ("coupée dans des données", whole[:at[1] + 37 + 1000],
             [p1, probe_line("t.txt", t_data, 1000)],
             [damaged("archive tronquée : t.txt (en-tête à l'octet %d) s'étend au-delà de sa fin"
                      % at[1])]),
            ("coupée dans un en-tête", whole[:at[2] + 10], [p1, t],
             [damaged("en-tête tronqué à l'octet %d" % at[2])]),
            ("CRC d'un en-tête", bytes(bad_crc), [p1],
             [damaged("en-tête endommagé (CRC) à l'octet %d" % at[1])]),
        )
        for case, data, lines, messages in cases:
            with self.subTest(case=case):
                write(self.path("x.rar"), data)
                found = sum(line.endswith(b"FICHIER CONTAMINE !") for line in lines)
                # The member messages follow the listing's damage.
                out, status, err = self.scan("x.rar")
                self.assertNamed(out, "x.rar", lines, detected=found)
                self.assertEqual(sorted(err.splitlines()),
                                 sorted(b"brasquel: " + m for m in messages))
                self.assertEqual(status, 1 if found else 2)
                self.assertLess(self.rss_kib, MEMORY_BOUND)


class Budget(ArchiveTest):
    def test_the_budget_reached_is_told(self):
        zeros = module(0x0140, 3 << 20)
        tar, _ = simple_tar([("zeros.com", zeros), ("apres.com", module(0x0200))])
        write(self.path("x.tgz"), gzip.compress(tar, 1, mtime=0))
        told = ("brasquel: limite de décompression atteinte dans ./x.tgz : %d octets décodés, "
                "le reste n'est pas examiné (--limite-decompression)\n")
        # The listing stops where the budget is spent: the first member,
        # kept as it passed, is still probed.
        out, status, err = self.scan("--limite-decompression=1M", "x.tgz")
        self.assertNamed(out, "x.tgz", [line_detected("zeros.com")], detected=1)
        self.assertEqual((status, err), (1, (told % (1 << 20)).encode()))
        # Within the budget (the default, or one given), the whole of it.
        for words in ((), ("--limite-decompression=4M",)):
            out, status, err = self.scan(*words, "x.tgz")
            self.assertNamed(out, "x.tgz", [line_detected("zeros.com"), line_detected("apres.com")],
                             detected=2)
            self.assertEqual((status, err), (1, b""))

        # A member whose probe reads past the budget: a read error, told.
        far = planted(0x80FF, 40000, 0x7FFF)
        with zipfile.ZipFile(self.path("loin.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("loin.com", far)
        out, status, err = self.scan("--limite-decompression=8K", "loin.zip")
        self.assertNamed(out, "loin.zip", [line_read_error("loin.com")])
        self.assertEqual(err, (told % 8192).replace("./x.tgz", "./loin.zip").encode()
                         + "brasquel: impossible de lire ./loin.zip\\loin.com : limite de "
                           "décompression atteinte\n".encode())
        self.assertEqual(status, 2)

        # Each file of the tree has a budget of its own.
        os.makedirs(self.path("deux"))
        shutil.copy(self.path("x.tgz"), self.path("deux", "a.tgz"))
        shutil.copy(self.path("x.tgz"), self.path("deux", "b.tgz"))
        out, status, err = self.scan("--limite-decompression=4M", "deux")
        self.assertEqual((status, err), (1, b""))
        self.assertTrue(out.endswith(summary(6, 4)), out[-200:])
        # So has each file of a disk image, as of the drive it is walked as.
        disk = Disk.floppy(self.path("d.img"))
        with open(self.path("x.tgz"), "rb") as f:
            data = f.read()
        disk.fill([("A.TGZ", data, 0), ("B.TGZ", data, 0)], self.path("copie"))
        out, status, err = self.scan("--limite-decompression=4M", "d.img")
        self.assertEqual((status, err), (1, b""))
        self.assertTrue(out.endswith(summary(6, 4)), out[-200:])

    def test_a_recognition_is_bounded(self):
        # A CD image deflated in a ZIP: its volume descriptor lies 32 KiB
        # in, more than a recognition may decode with a budget of 64 KiB.
        self.make("iso", "cd.iso", [("m.com", module())])
        with zipfile.ZipFile(self.path("o.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("cd.iso", self.bytes_of("cd.iso"))
        out, status, err = self.scan("--limite-decompression=64K", "o.zip")
        self.assertNamed(out, "o.zip", [line_ok("cd.iso")])
        self.assertEqual(err, "brasquel: conteneur non examiné ./o.zip\\cd.iso : le reconnaître "
                              "demanderait de décompresser plus de 1024 octets\n".encode())
        self.assertEqual(status, 2)
        # With the budget's default, it is walked.
        status, err, _ = self.scan_whole("o.zip", [("cd.iso", self.bytes_of("cd.iso"),
                                                    [("m.com", module(), None)])])
        self.assertEqual((status, err), (1, b""))

    def test_what_the_budget_left_in_the_records(self):
        # In JSON, the container where the budget was reached, and the one
        # that holds a file the budget left unrecognised, are not complete;
        # a file not recognised is a container not walked (its kind not
        # known); the detections alone say each where it lies.
        tar, _ = simple_tar([("zeros.com", module(0x0140, 3 << 20)), ("apres.com", module(0x0200))])
        write(self.path("x.tgz"), gzip.compress(tar, 1, mtime=0))
        self.make("iso", "cd.iso", [("m.com", module())])
        with zipfile.ZipFile(self.path("o.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("cd.iso", self.bytes_of("cd.iso"))
        spent = "1048576 octets décodés, le reste n'est pas examiné (--limite-decompression)"
        cut = "le reconnaître demanderait de décompresser plus de 16384 octets"
        out, status, _ = self.scan("--json", "--limite-decompression=1M", "x.tgz", "o.zip")
        self.assertEqual(json_lines(out), [
            {"path": "./x.tgz", "verdict": "ok"},
            {"path": "./x.tgz\\zeros.com", "verdict": "detected"},
            {"container": "./x.tgz", "format": "tar", "verdict": "incomplete", "reasons": [spent]},
            {"path": "./o.zip", "verdict": "ok"},
            {"path": "./o.zip\\cd.iso", "verdict": "ok"},
            {"container": "./o.zip\\cd.iso", "verdict": "not_walked", "reasons": [cut]},
            {"container": "./o.zip", "format": "ZIP", "verdict": "incomplete",
             "reasons": ["cd.iso : " + cut]},
            {"summary": {"files_checked": 4, "files_contaminated": 1, "complete": False}}])
        self.assertEqual(status, 1)
        out, status, _ = self.scan("--detections-seules", "--limite-decompression=1M", "x.tgz",
                                   "o.zip")
        self.assertIn(("./x.tgz\t\tlimite de décompression atteinte : %s\n./x.tgz\\zeros.com "
                       "FICHIER CONTAMINE !\n./o.zip\\cd.iso\t\tconteneur non examiné : %s\n"
                       % (spent, cut)).encode(), out)
        self.assertEqual(status, 1)

    def test_the_option_is_read(self):
        write(self.path("f"), b"rien")
        for value in ("0", "12Q", "", "-5", "99999999999999999999", "4GG", "1.5G"):
            with self.subTest(value=value):
                word = "--limite-decompression=" + value
                out, status, err = self.scan(word, "f")
                self.assertEqual((out, status), (b"", 2))
                self.assertEqual(err, ("brasquel: %s : valeur invalide : un nombre d'octets, suivi "
                                       "ou non de K, M, G ou T (512M, 8G)\nAide : brasquel --help\n"
                                       % word).encode())
        for value in ("1", "512k", "8G", "2T"):
            out, status, err = self.scan("--limite-decompression=" + value, "f")
            self.assertEqual((status, err), (0, b""))


class Nesting(ArchiveTest):
    def collection(self):
        """Archives inside directories, in an order where directories and
        files interleave: members of each kind of container."""
        zip_members = [("z1.com", module(0x0150)), ("sous/z2.txt", text(500))]
        lzh_members = [("l1.com", module(0x0160))]
        inner_zip = self.make("zip", "in.zip", zip_members)
        inner_lzh = self.make("lzh", "in.lzh", lzh_members)
        tbz_members = [("b1.com", module(0x0170)), ("b/b2.txt", text(700))]
        import bz2
        tbz = bz2.compress(simple_tar(tbz_members)[0])
        entries = [("jeux/a.txt", text(200), None),
                   ("jeux/dos/in.zip", inner_zip, [(p, d, None) for p, d in zip_members]),
                   ("jeux/b.com", module(0x0180), None),
                   ("jeux/dos/in.lzh", inner_lzh, [(p, d, None) for p, d in lzh_members]),
                   ("jeux/c.tbz", tbz, [(p, d, None) for p, d in tbz_members]),
                   ("autre/d.com", module(0x0190), None),
                   ("jeux/dos/e.txt", text(300, 3), None)]
        return entries

    def test_archives_in_compressed_streams_are_walked(self):
        entries = self.collection()
        tar, _ = simple_tar([(p, d) for p, d, _ in entries])
        write(self.path("c.tgz"), gzip.compress(tar, mtime=0))
        status, err, expected = self.scan_whole("c.tgz", entries)
        self.assertEqual((status, err), (1, b""))
        # Every header typed back gives that part of the report.
        out, _, _ = self.scan("c.tgz")
        paths = [line[len("Répertoire : "):] for line in out.decode().split("\n")
                 if line.startswith("Répertoire : ")]
        for path in paths[2:]:
            part = Report()
            from container_test import below
            part.container(path, below(entries, path.split("\\")[1:]))
            got, status, _ = self.scan(path)
            self.assertReport(got, part.whole())

        # The same in a solid 7z, its members in the order 7-Zip stores them.
        stage = self.stage([(p, d) for p, d, _ in entries])
        run("7zz", "a", "-bd", "-bso0", "-bsp0", "-ms=on", self.path("c.7z"),
            *[p for p, _, _ in entries], cwd=stage)
        shutil.rmtree(stage)
        listing = subprocess.run(["7zz", "l", "-slt", self.path("c.7z")], capture_output=True,
                                 check=True).stdout.decode()
        order = [line[len("Path = "):] for line in listing.splitlines()
                 if line.startswith("Path = ")][1:]
        by_path = {p: (p, d, inner) for p, d, inner in entries}
        self.assertEqual(sorted(order), sorted(by_path))
        status, err, _ = self.scan_whole("c.7z", [by_path[p] for p in order])
        self.assertEqual((status, err), (1, b""))

    def test_a_zip_lookalike_nested_deep_is_read_once(self):
        # A leaf that begins as a ZIP and is none, 4 MiB of it, deflated in
        # a ZIP, four times over: each level's end record looked for in a
        # member read once, and the walk goes on.
        data = b"PK\x03\x04" + bytes(4 << 20)
        model = None
        for depth in range(4):
            name = "n%d.zip" % depth
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
                archive.writestr(name, data)
            model = [(name, data, model)]
            data = buffer.getvalue()
        write(self.path("n.zip"), data)
        status, err, _ = self.scan_whole("n.zip", model)
        self.assertEqual((status, err), (0, b""))
        self.assertLess(self.rss_kib, MEMORY_BOUND)
