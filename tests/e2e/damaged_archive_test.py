"""damaged_archive_test.py: LHA, ARJ and ARC archives written by Debian's
jlha, arj and arc, then damaged here, one field or one cut at a time: each
report compared whole, with every member that can still be read, the error
stream's messages and the status; and what the LHA reader reads beside the
damage (names as DOS stored them, directories, CRCs, self-extractors)."""
import os
import random
import shutil
import struct
import unittest
import zlib

from container_test import ContainerTest, Report, below, run, sample_archives
from dos_formats import crc16
from harness import (BANNER, OPTION_ABSENT, b, header, is_module, line_detected, line_ok, line_open_error,
                     line_read_error, module, summary, write)

TEXT = b"texte ordinaire, rien de plus\r\n" * 120
# In this order: a module, a text, a module read in part.
MEMBERS = [("m1.com", module()), ("t.txt", TEXT), ("m3.com", module(0x0200, 3000))]


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


# ---- LHA --------------------------------------------------------------------


def lha_headers(data):
    """Each header of an archive of levels 0 to 2 as jlha writes them:
    (offset, level, where its data begin, their compressed size)."""
    found, at = [], 0
    while at < len(data) and data[at] != 0:
        level = data[at + 20]
        if level == 2:
            start, compressed = at + u16(data, at), u32(data, at + 7)
        else:
            total = data[at] + 2
            extensions, size = total, u16(data, at + total - 2) if level == 1 else 0
            while size:
                extensions += size
                size = u16(data, at + extensions - 2)
            start, compressed = at + extensions, u32(data, at + 7) - (extensions - total)
        found.append((at, level, start, compressed))
        at = start + compressed
    return found


def lha_extension_crc(data, at):
    """Where a level-2 header keeps its own CRC (extended header 0)."""
    place, size = at + 26, u16(data, at + 24)
    while size:
        if data[place] == 0:
            return place + 1
        place += size
        size = u16(data, place - 2)
    raise AssertionError("no header CRC")


def lha_seal(data, at):
    """Makes the header at `at` consistent again after a change of its fields."""
    if data[at + 20] < 2:
        data[at + 1] = sum(data[at + 2:at + data[at] + 2]) & 0xFF
    else:
        crc_at = lha_extension_crc(data, at)
        data[crc_at:crc_at + 2] = b"\0\0"
        data[crc_at:crc_at + 2] = struct.pack("<H", crc16(data[at:at + u16(data, at)]))


def lha_header(name, data, method=b"-lh0-", level=0, directory=None, crc=None, stored=None):
    """One header and its data, written here as DOS programs wrote them:
    level 0 with the path in the name, level 1 with a directory (names
    joined by 0xFF) in an extended header after it, level 3 with name and
    directory in extended headers of 4-byte sizes."""
    stored = data if stored is None else stored
    crc = crc16(data) if crc is None else crc
    if level == 3:
        extensions = b""
        for kind, value in ((1, name), (2, directory)):
            if value is not None:
                extensions += struct.pack("<IB", 1 + len(value) + 4, kind) + value
        extensions += struct.pack("<I", 0)
        common = (struct.pack("<H", 4) + method
                  + struct.pack("<IIIBBHB", len(stored), len(data), 0x5A000000, 0x20, 3, crc,
                                ord("M")))
        return common + struct.pack("<I", len(common) + 4 + len(extensions)) + extensions + stored
    extension = b"\x02" + directory + b"\0\0" if directory is not None else b""
    body = (method + struct.pack("<IIIBBB", len(extension) + len(stored), len(data), 0x5A000000,
                                 0x20, level, len(name)) + name + struct.pack("<H", crc))
    if level == 1:
        body += b"M" + struct.pack("<H", len(extension))
    return bytes([len(body), sum(body) & 0xFF]) + body + extension + stored


# ---- ARJ --------------------------------------------------------------------


def arj_headers(data):
    """The main header's offset, then each member's: (offset, basic header
    size, where its data begin, their compressed size)."""
    found, at = [], 0
    while u16(data, at + 2):
        size = u16(data, at + 2)
        start = at + 4 + size + 4
        while u16(data, start):
            start += 2 + u16(data, start) + 4
        start += 2
        compressed = 0 if not found else u32(data, at + 4 + 12)
        found.append((at, size, start, compressed))
        at = start + compressed
    return found


def arj_seal(data, at):
    size = u16(data, at + 2)
    data[at + 4 + size:at + 8 + size] = struct.pack("<I", zlib.crc32(data[at + 4:at + 4 + size]))


# ---- ARC --------------------------------------------------------------------


def arc_headers(data):
    """(offset, its name, where its data begin, their compressed size)."""
    found, at = [], 0
    while data[at] == 0x1A and data[at + 1] != 0:
        start = at + (25 if data[at + 1] == 1 else 29)
        name = data[at + 2:at + 15].split(b"\0")[0].decode()
        found.append((at, name, start, u32(data, at + 15)))
        at = start + u32(data, at + 15)
    return found


class Damaged(ContainerTest):
    def archive(self, kind, options=()):
        """MEMBERS written by the Debian tool for `kind`: its bytes."""
        stage = self.stage(MEMBERS)
        names = [name for name, _ in MEMBERS]
        target = self.path("base")
        if kind == "lzh":
            run("jlha", "a" + "".join(options), target + ".lzh", *names, cwd=stage)
            target += ".lzh"
        elif kind == "arj":
            run("arj", "a", "-m1", target + ".arj", *names, cwd=stage)
            target += ".arj"
        else:
            run("arc", "a", target + ".arc", *names, cwd=stage)
            target += ".arc"
        shutil.rmtree(stage)
        with open(target, "rb") as f:
            data = f.read()
        os.remove(target)
        return data

    def check_case(self, name, data, outcomes, messages):
        """The archive `data`, saved as `name` and scanned: its members, in
        the archive's order, each with its outcome ("verdict", "lost",
        "read", or the reason it cannot be opened), and the messages that
        tell the damage."""
        write(self.path(name), data)
        lines, told, detected = [], [], 0
        for (member, content), outcome in outcomes:
            if outcome == "verdict":
                lines.append(line_detected(member) if is_module(content) else line_ok(member))
                detected += is_module(content)
            elif outcome == "read":
                lines.append(line_read_error(member))
                told.append(b"brasquel: impossible de lire ./" + b(name) + b"\\" + b(member)
                            + " : données endommagées ou illisibles\n".encode())
            elif outcome != "lost":
                lines.append(line_open_error(member))
                told.append(b"brasquel: impossible de lire ./" + b(name) + b"\\" + b(member)
                            + b" : " + outcome.encode() + b"\n")
        out, status, err = self.scan(name)
        self.assertNamed(out, name, lines, detected)
        damage = b"".join(b"brasquel: archive endommag\xc3\xa9e ./" + b(name) + b" : "
                          + text.encode() + b"\n" for text in messages)
        self.assertEqual(err, damage + b"".join(told))
        self.assertEqual(status, 1 if detected else 2)
        os.remove(self.path(name))

    def test_lha_archives_of_each_level_damaged_field_by_field_and_cut(self):
        reread = "lecture reprise à l'octet %d"

        def cases(data, level):
            heads = lha_headers(data)
            (h0, _, d0, _), (h1, _, d1, _), (h2, _, d2, _) = heads
            out = []

            def case(label, change, outcomes, messages, seal=None):
                changed = bytearray(data)
                change(changed)
                if seal is not None:
                    lha_seal(changed, seal)
                out.append((label, bytes(changed), outcomes, messages))

            def flip_sum(at):
                if level < 2:
                    return lambda d: d.__setitem__(at + 1, d[at + 1] ^ 0x55)
                crc_at = lha_extension_crc(data, at)
                return lambda d: d.__setitem__(crc_at, d[crc_at] ^ 0x55)

            sum_fault = "somme de contrôle incorrecte" if level < 2 else "CRC de l'en-tête incorrect"
            every = ["verdict"] * 3
            case("somme du premier", flip_sum(h0), ["lost", "verdict", "verdict"],
                 ["en-tête LHA endommagé à l'octet 0 (%s), %s" % (sum_fault, reread % h1)])
            case("somme du deuxième", flip_sum(h1), ["verdict", "lost", "verdict"],
                 ["en-tête LHA endommagé à l'octet %d (%s), %s" % (h1, sum_fault, reread % h2)])
            if level < 2:
                # 257 bytes: checked, or beyond the end of a shorter archive.
                fault = (sum_fault if len(data) >= 257 else
                         "longueur au-delà de la fin de l'archive")
                case("longueur 0xFF", lambda d: d.__setitem__(0, 0xFF),
                     ["lost", "verdict", "verdict"],
                     ["en-tête LHA endommagé à l'octet 0 (%s), %s" % (fault, reread % h1)])
            else:
                case("longueur 0xFFFF", lambda d: d.__setitem__(slice(0, 2), b"\xff\xff"),
                     ["lost", "verdict", "verdict"],
                     ["en-tête LHA endommagé à l'octet 0 (longueur au-delà de la fin de "
                      "l'archive), %s" % (reread % h1)])
            skip = lambda size: size + (d0 - h0 - data[h0] - 2 if level == 1 else 0)
            case("taille énorme",
                 lambda d: d.__setitem__(slice(7, 11), struct.pack("<I", 0x7FFFFFF0)), every,
                 ["taille compressée au-delà de la fin de l'archive pour le membre à l'octet 0, "
                  + reread % h1], seal=0)
            garbage = ("fin d'archive suivie d'autres en-têtes à l'octet %d" % d0
                       if data[d0] == 0 else
                       "en-tête LHA endommagé à l'octet %d (signature absente)" % d0)
            case("taille compressée nulle",
                 lambda d: d.__setitem__(slice(7, 11), struct.pack("<I", skip(0))),
                 ["read", "verdict", "verdict"], ["%s, %s" % (garbage, reread % h1)], seal=0)
            case("taille d'origine nulle",
                 lambda d: d.__setitem__(slice(11, 15), struct.pack("<I", 0)),
                 ["CRC incorrect", "verdict", "verdict"], [], seal=0)
            case("méthode inconnue", lambda d: d.__setitem__(5, ord("9")),
                 ["méthode de compression non prise en charge (-lh9-)", "verdict", "verdict"], [],
                 seal=0)
            for label, keep, outcomes, message in (
                    ("coupée dans le premier en-tête", 10, ["lost"] * 3,
                     "archive LHA tronquée dans l'en-tête à l'octet 0"),
                    ("coupée dans les données du premier", d0 + 2, ["read", "lost", "lost"],
                     "archive LHA tronquée dans les données du membre à l'octet 0"),
                    ("coupée dans le deuxième en-tête", h1 + 10, ["verdict", "lost", "lost"],
                     "archive LHA tronquée dans l'en-tête à l'octet %d" % h1),
                    ("coupée dans les données du dernier", d2 + 2, ["verdict", "verdict", "read"],
                     "archive LHA tronquée dans les données du membre à l'octet %d" % h2)):
                out.append((label, data[:keep], outcomes, [message]))
            return out

        for level in (0, 1, 2):
            data = self.archive("lzh", str(level))
            self.assertEqual({head[1] for head in lha_headers(data)}, {level})
            self.assertEqual(data[lha_headers(data)[0][0] + 5], ord("5"))  # m1 in -lh5-
            for label, changed, outcomes, messages in cases(data, level):
                with self.subTest(level=level, case=label):
                    self.check_case("n%d.lzh" % level, changed, list(zip(MEMBERS, outcomes)),
                                    messages)

    def test_arj_archives_damaged_field_by_field_and_cut(self):
        data = self.archive("arj")
        heads = arj_headers(data)
        (_, _, _, _), (l0, _, d0, _), (l1, _, d1, _), (l2, _, d2, _) = heads
        reread = "lecture reprise à l'octet %d"
        every = ["verdict"] * 3

        def changed(*edits, seal=None):
            copy = bytearray(data)
            for at, value in edits:
                copy[at:at + len(value)] = value
            if seal is not None:
                arj_seal(copy, seal)
            return bytes(copy)

        main = "en-tête ARJ endommagé à l'octet 0 (%s), " + reread % l0
        cases = (
            ("CRC de l'en-tête principal", changed((12, bytes([data[12] ^ 0x40]))), every,
             [main % "CRC incorrect"]),
            ("longueur 0xFFFF", changed((2, b"\xff\xff")), every,
             [main % "taille d'en-tête hors limites"]),
            ("longueur 0xFF", changed((2, b"\xff\x00")), every, [main % "CRC incorrect"]),
            ("longueur nulle", changed((2, b"\0\0")), every, [main % "taille d'en-tête nulle"]),
            ("CRC du premier membre", changed((l0 + 12, bytes([data[l0 + 12] ^ 0x40]))),
             ["lost", "verdict", "verdict"],
             ["en-tête ARJ endommagé à l'octet %d (CRC incorrect), %s" % (l0, reread % l1)]),
            ("taille énorme", changed((l0 + 16, struct.pack("<I", 0x7FFFFFF0)), seal=l0), every,
             ["taille compressée au-delà de la fin de l'archive pour le membre à l'octet %d, %s"
              % (l0, reread % l1)]),
            ("taille compressée nulle", changed((l0 + 16, b"\0\0\0\0"), seal=l0),
             ["read", "verdict", "verdict"],
             ["en-tête ARJ endommagé à l'octet %d (identifiant absent), %s" % (d0, reread % l1)]),
            ("taille d'origine nulle", changed((l0 + 20, b"\0\0\0\0"), seal=l0),
             ["CRC incorrect", "verdict", "verdict"], []),
            ("méthode inconnue", changed((l0 + 9, b"\x07"), seal=l0),
             ["méthode de compression ARJ inconnue", "verdict", "verdict"], []),
            ("coupée dans l'en-tête principal", data[:20], ["lost"] * 3,
             ["archive ARJ tronquée dans l'en-tête à l'octet 0"]),
            ("coupée dans les données du premier", data[:d0 + 2], ["read", "lost", "lost"],
             ["archive ARJ tronquée dans les données du membre à l'octet %d" % l0]),
            ("coupée dans le deuxième en-tête", data[:l1 + 10], ["verdict", "lost", "lost"],
             ["archive ARJ tronquée dans l'en-tête à l'octet %d" % l1]),
            ("coupée dans les données du dernier", data[:d2 + 2], ["verdict", "verdict", "read"],
             ["archive ARJ tronquée dans les données du membre à l'octet %d" % l2]),
        )
        self.assertNotEqual(data[d0:d0 + 2], b"\x60\xea")
        for label, bytes_, outcomes, messages in cases:
            with self.subTest(case=label):
                self.check_case("a.arj", bytes_, list(zip(MEMBERS, outcomes)), messages)

    def test_arc_archives_damaged_field_by_field_and_cut(self):
        data = self.archive("arc")
        heads = arc_headers(data)
        (h0, _, d0, _), (h1, _, d1, _), (h2, _, d2, _) = heads
        stored = dict(MEMBERS)
        members = [(name, stored[name]) for _, name, _, _ in heads]  # arc sorts them
        reread = "lecture reprise à l'octet %d"
        every = ["verdict"] * 3

        def changed(at, value):
            copy = bytearray(data)
            copy[at:at + len(value)] = value
            return bytes(copy)

        self.assertNotEqual(data[d0], 0x1A)
        cases = (
            ("méthode inconnue", changed(1, b"\x7f"), ["lost", "verdict", "verdict"],
             ["en-tête ARC endommagé à l'octet 0 (méthode inconnue), " + reread % h1]),
            ("méthode non lue", changed(1, b"\x0a"),
             ["méthode de compression ARC non prise en charge", "verdict", "verdict"], []),
            ("taille énorme", changed(15, struct.pack("<I", 0x7FFFFFF0)), every,
             ["taille compressée au-delà de la fin de l'archive pour le membre à l'octet 0, "
              + reread % h1]),
            ("taille nulle", changed(15, b"\0\0\0\0"), ["read", "verdict", "verdict"],
             ["en-tête ARC endommagé à l'octet %d (marque d'en-tête absente), %s"
              % (d0, reread % h1)]),
            ("taille d'origine nulle", changed(25, b"\0\0\0\0"),
             ["CRC incorrect", "verdict", "verdict"], []),
            ("marque absente", changed(h1, b"\x55"), ["verdict", "lost", "verdict"],
             ["en-tête ARC endommagé à l'octet %d (marque d'en-tête absente), %s"
              % (h1, reread % h2)]),
            ("nom illisible", changed(h1 + 2, b"\x01"), ["verdict", "lost", "verdict"],
             ["en-tête ARC endommagé à l'octet %d (nom illisible), %s" % (h1, reread % h2)]),
            ("coupée dans le premier en-tête", data[:20], ["lost"] * 3,
             ["archive ARC tronquée dans l'en-tête à l'octet 0"]),
            ("coupée dans les données du premier", data[:d0 + 2], ["read", "lost", "lost"],
             ["archive ARC tronquée dans les données du membre à l'octet 0"]),
            ("coupée dans le deuxième en-tête", data[:h1 + 10], ["verdict", "lost", "lost"],
             ["archive ARC tronquée dans l'en-tête à l'octet %d" % h1]),
            ("coupée dans les données du dernier", data[:d2 + 2], ["verdict", "verdict", "read"],
             ["archive ARC tronquée dans les données du membre à l'octet %d" % h2]),
        )
        for label, bytes_, outcomes, messages in cases:
            with self.subTest(case=label):
                self.check_case("a.arc", bytes_, list(zip(members, outcomes)), messages)

    def test_the_volumes_of_a_multi_volume_arj(self):
        # Random bytes, stored: the second member is cut between the volumes.
        noise = random.Random(1).randbytes(30000)
        split = bytearray(random.Random(2).randbytes(40000))
        split[2:4] = struct.pack("<H", 0x0140)
        split[0x40:0x44] = bytes([0x63, 0x19, 0x14, 0xD3])
        members = [("a.bin", noise), ("b.com", bytes(split)), ("c.txt", b"petit texte\n")]
        stage = self.stage(members)
        run("arj", "a", "-m1", "-v50K", "-y", self.path("v.arj"), *[n for n, _ in members],
            cwd=stage)
        self.assertTrue(os.path.exists(self.path("v.a01")))
        beyond = "archive ARJ en plusieurs volumes : la suite du membre est dans le volume suivant"
        before = ("archive ARJ en plusieurs volumes : le début du membre est dans le volume "
                  "précédent")
        for name, outcomes in (("v.arj", [(members[0], "verdict"), (members[1], beyond)]),
                               ("v.a01", [(members[1], before), (members[2], "verdict")])):
            with self.subTest(volume=name):
                with open(self.path(name), "rb") as f:
                    data = f.read()
                os.remove(self.path(name))
                self.check_case(name, data, outcomes, [])

    def test_lha_names_and_directories_as_dos_stored_them(self):
        prog, text = module(0x0180, 600), b"lisez-moi\r\n" * 20
        archives = {
            # Level 0: the directories' own entries first, DOS separators.
            "d0.lzh": (lha_header(b"SUBDIR\\", b"", b"-lhd-")
                       + lha_header(b"SUBDIR\\SOUS\\", b"", b"-lhd-")
                       + lha_header(b"SUBDIR\\SOUS\\PROG.COM", prog)
                       + lha_header(b"LISEZ.TXT", text) + b"\0"),
            # Level 1: the directory in an extended header, as LHA 2.13 writes it.
            "d1.lzh": (lha_header(b"PROG.COM", prog, level=1, directory=b"SUBDIR\xffSOUS\xff")
                       + lha_header(b"LISEZ.TXT", text, level=1) + b"\0"),
            # Level 3: name and directory in extended headers of 4-byte sizes.
            "d3.lzh": (lha_header(b"PROG.COM", prog, level=3, directory=b"SUBDIR\xffSOUS")
                       + lha_header(b"LISEZ.TXT", text, level=3) + b"\0"),
        }
        model = [("SUBDIR/SOUS/PROG.COM", prog, None), ("LISEZ.TXT", text, None)]
        for name, data in archives.items():
            with self.subTest(archive=name):
                write(self.path(name), data)
                out, status, err = self.scan(name)
                self.assertReport(out, self.named(name, model).whole())
                self.assertEqual((status, err), (1, b""))
                # Typed back as stored, also with "/".
                for inner in ("SUBDIR", "SUBDIR\\SOUS"):
                    word = "%s\\%s" % (name, inner)
                    part = Report()
                    part.container(word, below(model, inner.split("\\")))
                    got, status, _ = self.scan(word)
                    self.assertReport(got, part.whole())
                    self.assertEqual(status, 1)

    def test_lha_members_checked_against_their_crc(self):
        # A member read in part: the first step of its decoding stops short of its end.
        short, part = b"court et faux\r\n", module(0x0140, 10000)
        members = [(b"C.COM", short, "read"), (b"P.COM", part, "verdict"),
                   (b"B.COM", module(), "read")]  # its block at its end: read whole
        data = b"".join(lha_header(name, content, crc=crc16(content) ^ 0x0101)
                        for name, content, _ in members) + b"\0"
        self.check_case("crc.lzh", data, [((n.decode(), c), o) for n, c, o in members], [])

    def test_lha_methods_that_are_not_read_are_told(self):
        methods = [b"-lh2-", b"-lh3-", b"-lhz-"]
        data = b"".join(lha_header(b"M%d.COM" % i, module(), method, stored=bytes(20))
                        for i, method in enumerate(methods))
        data += lha_header(b"OK.COM", module()) + b"\0"
        outcomes = [(("M%d.COM" % i, module()),
                     "méthode de compression non prise en charge (%s)" % method.decode())
                    for i, method in enumerate(methods)]
        self.check_case("m.lzh", data, outcomes + [(("OK.COM", module()), "verdict")], [])

    def test_lha_self_extractors_found_in_their_first_64_kib(self):
        lzh = lha_header(b"M.COM", module()) + b"\0"
        # A DOS header whose image is 64 bytes: what follows may be an archive.
        stub = b"MZ" + struct.pack("<HH", 64, 1) + bytes(58)
        for label, filler, walked in (("15 KiB", 15 * 1024, True), ("53 KiB", 53 * 1024, True),
                                      ("70 KiB", 70 * 1024, False)):
            with self.subTest(case=label):
                program = random.Random(filler).randbytes(filler).replace(b"-", b"_")
                write(self.path("sfx.exe"), stub + program + lzh)
                out, status, err = self.scan("sfx.exe")
                lines = [line_detected("M.COM")] if walked else []
                if walked:
                    self.assertNamed(out, "sfx.exe", lines, 1)
                else:
                    self.assertReport(out, BANNER + OPTION_ABSENT + header(".")
                                      + line_ok("sfx.exe") + summary(1, 0))
                self.assertEqual((status, err), (1 if walked else 0, b""))

    def test_false_lha_signatures_cost_a_bounded_search(self):
        # After a sound member, thousands of level-2 headers that claim 64 KiB
        # each and hold nothing: the search gives up, and says so.
        first = lha_header(b"M.COM", module())
        fake = b"\xff\xff-lh5-" + bytes(13) + b"\x02" + bytes(3)
        data = first + fake * 1500 + b"x" * (70 * 1024)
        message = ("en-tête LHA endommagé à l'octet %d (en-têtes étendus incohérents), "
                   "aucun autre en-tête lisible" % len(first))
        self.check_case("faux.lzh", data, [(("M.COM", module()), "verdict")],
                        [message, "recherche d'en-têtes LHA arrêtée : trop de faux en-têtes"])

    def test_lha_samples_of_dos_programs_keep_their_names(self):
        folder = sample_archives()
        if folder is None:
            self.skipTest("no shared/archives beside the checkout, nor BRASQUEL_SAMPLE_ARCHIVES")
        shutil.copy(os.path.join(folder, "lha", "lha213", "subdir.lzh"), self.path("subdir.lzh"))
        out, status, err = self.scan("subdir.lzh\\SUBDIR")
        self.assertReport(out, BANNER + OPTION_ABSENT + header("subdir.lzh\\SUBDIR")
                          + header("subdir.lzh\\SUBDIR\\SUBDIR2") + line_ok("HELLO.TXT")
                          + summary(1, 0))
        self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
