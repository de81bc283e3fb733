"""zip_damage_test.py: damaged and unusual ZIP archives, made at test time
(zips.py): each is walked as far as it can be read, every member that can be
read is read, and what is wrong is told; each report is compared whole, with
its messages and its exit status."""
import os
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

from harness import (BANNER, DESTROYED, OPTION_ABSENT, OPTION_ON, PROMPT, ScannerTest, b,
                     header, line_detected,
                     line_open_error, line_read_error, line_ok, module, planted, summary,
                     write)
from zips import Layout, Member, archive, deflated

# A module whose marker block is its last 12 bytes, 468 bytes long.
MODULE = module(0x0140, 468)
TEXT = b"texte ordinaire\r\n" * 20


def damaged(name, what):
    return "brasquel: archive endommagée ./%s : %s\n" % (name, what)


def unreadable(name, member, reason):
    return "brasquel: impossible de lire ./%s\\%s : %s\n" % (name, member, reason)


def members():
    return [Member("a.com", MODULE), Member("b.txt", TEXT)]


def lines(*names):
    """The lines of members a.com and b.txt as read whole and right."""
    table = {"a.com": line_detected("a.com"), "b.txt": line_ok("b.txt")}
    return [table[n] for n in names]


def fake_end():
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)


def cases():
    """(file name, archive bytes, member lines, error stream, status)."""
    table = []

    def add(name, data, member_lines, errors, status):
        table.append((name, data, member_lines, "".join(errors), status))

    add("sain.zip", archive(members()), lines("a.com", "b.txt"), [], 1)

    # The end record lies.
    add("compte.zip", archive(members(), entries=1000), lines("a.com", "b.txt"),
        [damaged("compte.zip", "répertoire central : 1000 entrées annoncées, 2 trouvées")], 1)
    layout = Layout()
    data = archive(members(), directory_size=0x7FFFFFF0, layout=layout)
    add("taille.zip", data, lines("a.com", "b.txt"),
        [damaged("taille.zip", "répertoire central : 2147483632 octets annoncés, %d trouvés"
                 % (layout.end - layout.directory))], 1)
    add("zip64.zip", archive(members(), zip64={"entries": 2 ** 64 - 1}), lines("a.com", "b.txt"),
        [damaged("zip64.zip", "répertoire central : 18446744073709551615 entrées annoncées, "
                 "2 trouvées")], 1)
    layout = Layout()
    data = archive(members(), comment=fake_end(), layout=layout)
    add("leurre.zip", data, lines("a.com", "b.txt"),
        [damaged("leurre.zip", "fausse fin d'archive dans le commentaire (octet %d) : ignorée"
                 % (layout.end + 22))], 1)

    # The two headers of a member disagree: the local one leads to the next
    # header, and is believed.
    for name, member, said in (
            ("methode.zip", Member("a.com", MODULE, central={"method": 0}), "méthode 0 / 8"),
            ("methode8.zip", Member("a.com", MODULE, method=0, central={"method": 8}),
             "méthode 8 / 0"),
            ("tailles.zip", Member("a.com", MODULE, method=0,
                                   central={"compressed": 40, "size": 40}),
             "taille compressée 40 / 468, taille 40 / 468"),
            ("taille0.zip", Member("a.com", MODULE, central={"size": 0}), "taille 0 / 468")):
        add(name, archive([member, Member("b.txt", TEXT)]), lines("a.com", "b.txt"),
            [damaged(name, "a.com : le répertoire central et l'en-tête local diffèrent (%s) : "
                     "lu selon l'en-tête local" % said)], 1)
    # Neither leads to the next header: not read.
    member = Member("a.com", MODULE, local={"compressed": 41}, central={"compressed": 40})
    add("aucun.zip", archive([member, Member("b.txt", TEXT)]),
        [line_open_error("a.com")] + lines("b.txt"),
        [damaged("aucun.zip", "a.com : le répertoire central et l'en-tête local diffèrent "
                 "(taille compressée 40 / 41) : aucun des deux ne mène à l'en-tête suivant : "
                 "non lu"),
         unreadable("aucun.zip", "a.com",
                    "membre illisible (répertoire central et en-tête local en désaccord)")], 2)
    # Both say the member is empty, with the CRC-32 of its true bytes.
    member = Member("a.com", MODULE, local={"size": 0}, central={"size": 0})
    add("crc0.zip", archive([member, Member("b.txt", TEXT)]),
        [line_open_error("a.com")] + lines("b.txt"),
        [damaged("crc0.zip", "a.com : en-têtes incohérents (méthode 8, taille compressée %d, "
                 "taille 0, CRC-32 %08x) : non lu" % (len(member.compressed), member.crc)),
         unreadable("crc0.zip", "a.com", "membre illisible (en-têtes incohérents)")], 2)
    # A stored member whose marker block is its last bytes is read whole,
    # and checked.
    last = module(0x0140)
    wrong = zlib.crc32(last) ^ 1
    member = Member("a.com", last, method=0, local={"crc": wrong}, central={"crc": wrong})
    add("fin12.zip", archive([member, Member("b.txt", TEXT)]),
        [line_read_error("a.com")] + lines("b.txt"),
        [unreadable("fin12.zip", "a.com", "données endommagées ou illisibles")], 2)
    member = Member("a.com", MODULE, local={"name": b"A.COM"})
    add("nom.zip", archive([member, Member("b.txt", TEXT)]), lines("a.com", "b.txt"),
        [damaged("nom.zip", "a.com : l'en-tête local le nomme autrement")], 1)

    # No usable directory: the local headers walked from the first.
    far = planted(0x0300, 2000, 0x200)  # its marker block lies past the cut
    layout = Layout()
    data = archive([Member("a.com", MODULE), Member("b.com", far, method=0)], layout=layout)
    cut = layout.local[1] + 30 + 5 + 100
    add("coupe.zip", data[:cut], [line_detected("a.com"), line_read_error("b.com")],
        [damaged("coupe.zip", "fin de l'archive introuvable (archive tronquée ?) : membres lus "
                 "par leurs en-têtes locaux"),
         damaged("coupe.zip", "données du membre à l'octet %d coupées à l'octet %d"
                 % (layout.local[1], cut)),
         unreadable("coupe.zip", "b.com", "données endommagées ou illisibles")], 1)
    layout = Layout()
    data = bytearray(archive(members(), layout=layout))
    data[layout.directory:layout.end] = b"X" * (layout.end - layout.directory)
    add("sansrep.zip", bytes(data), lines("a.com", "b.txt"),
        [damaged("sansrep.zip", "répertoire central introuvable : membres lus par leurs "
                 "en-têtes locaux"),
         damaged("sansrep.zip", "%d octets inexpliqués à l'octet %d"
                 % (layout.end - layout.directory, layout.directory))], 1)
    # Written by a program that cannot seek back: every member followed by
    # a data descriptor, whole, then cut before its directory.
    streamed = [Member("a.com", MODULE, descriptor=True),
                Member("b.txt", TEXT, method=0, descriptor=True)]
    layout = Layout()
    data = archive(streamed, layout=layout)
    add("flux.zip", data, lines("a.com", "b.txt"), [], 1)
    add("fluxcoupe.zip", data[:layout.directory], lines("a.com", "b.txt"),
        [damaged("fluxcoupe.zip", "fin de l'archive introuvable (archive tronquée ?) : membres "
                 "lus par leurs en-têtes locaux")], 1)
    # A member the directory leaves out, found between the members it lists.
    layout = Layout()
    data = archive([Member("a.com", MODULE), Member("c.com", module(0x0180)),
                    Member("b.txt", TEXT)], listed=[0, 2], layout=layout)
    add("cache.zip", data, lines("a.com", "b.txt") + [line_detected("c.com")],
        [damaged("cache.zip", "c.com : membre absent du répertoire central, lu par son en-tête "
                 "local (octet %d)" % layout.local[1])], 1)

    # Another version of a member, left before the one the directory lists.
    newer = b"nouvelle version\r\n" * 10
    data = archive([Member("a.com", MODULE), Member("a.com", newer), Member("b.txt", TEXT)],
                   listed=[1, 2])
    add("ancienne.zip", data, [line_ok("a.com"), line_ok("b.txt"), line_detected("a.com")],
        [damaged("ancienne.zip", "a.com : autre version du membre absent du répertoire "
                 "central, lu par son en-tête local (octet 0)")], 1)
    # Bytes between members: zeros are a writer's filling; others are told.
    add("bourrage.zip", archive([Member("a.com", MODULE, trailer=bytes(64)),
                                 Member("b.txt", TEXT)]), lines("a.com", "b.txt"), [], 1)
    layout = Layout()
    data = archive([Member("a.com", MODULE, trailer=b"X" * 64), Member("b.txt", TEXT)],
                   layout=layout)
    add("octets.zip", data, lines("a.com", "b.txt"),
        [damaged("octets.zip", "64 octets inexpliqués à l'octet %d" % (layout.local[1] - 64))],
        1)
    # A directory that says the archive is empty where members stand.
    layout = Layout()
    data = archive(members(), listed=[], layout=layout)
    add("vide.zip", data, lines("a.com", "b.txt"),
        [damaged("vide.zip", "%s : membre absent du répertoire central, lu par son en-tête "
                 "local (octet %d)" % (name, at)) for name, at in zip(("a.com", "b.txt"),
                                                                       layout.local)], 1)

    # Bytes around the archive, as unzip reads them.
    add("zeros.zip", archive(members(), prefix=bytes(100)), lines("a.com", "b.txt"), [], 1)
    add("script.zip", archive(members(), prefix=b"#!/bin/sh\necho script\nexit 0\n" * 3),
        lines("a.com", "b.txt"), [], 1)
    add("quatre.zip", archive(members(), suffix=bytes(4)), lines("a.com", "b.txt"), [], 1)
    plain = archive(members())
    add("xmodem.zip", plain + b"\x1a" * (-len(plain) % 128), lines("a.com", "b.txt"), [], 1)

    # ZIP64: 0xFFFF in the classic record's disk fields is no second disk; a
    # count that understates is told, and every entry listed.
    add("z64.zip", archive(members(), zip64={}), lines("a.com", "b.txt"), [], 1)
    add("z64moins.zip", archive(members(), zip64={"entries": 1}), lines("a.com", "b.txt"),
        [damaged("z64moins.zip", "répertoire central : 1 entrées annoncées, 2 trouvées")], 1)

    # The segment of a split archive that holds its directory: told, not read.
    layout = Layout()
    data = bytearray(archive(members(), layout=layout))
    data[layout.end + 4:layout.end + 8] = struct.pack("<HH", 1, 1)  # the second of two
    for name, segment in (("segment.zip", bytes(data)),
                          ("segment64.zip", archive(members(), zip64={"disk": 1}))):
        add(name, segment, [], ["brasquel: impossible d'explorer ./%s : archive ZIP en "
                                "plusieurs segments (non lue)\n" % name], 2)

    # Names: an empty one told, one with a NUL told as such.
    layout = Layout()
    data = archive([Member("a.com", MODULE), Member("", module(0x0150))], layout=layout)
    add("sansnom.zip", data, lines("a.com"),
        [damaged("sansnom.zip", "membre sans nom à l'octet %d : non examiné" % layout.local[1])],
        1)
    add("nul.zip", archive([Member(b"nul\0cache.com", MODULE), Member("b.txt", TEXT)]),
        lines("b.txt"),
        ["brasquel: membre non examiné (nom contenant un octet nul) dans ./nul.zip : ignoré\n"],
        2)
    return table


class DamagedZip(ScannerTest):
    def assertWalked(self, name, data, member_lines, errors, status):
        write(self.path(name), data)
        out, code, err = self.run_scanner(name)
        expected = (BANNER + OPTION_ABSENT + header(".") + line_ok(name)
                    + header("./" + name) + b"".join(member_lines)
                    + summary(len(member_lines) + 1,
                              sum(b"CONTAMINE" in line for line in member_lines)))
        self.assertReport(out, expected)
        self.assertEqual(err.decode(), errors)
        self.assertEqual(code, status)

    def test_each_damage_is_read_past_and_told(self):
        for name, data, member_lines, errors, status in cases():
            with self.subTest(name=name):
                self.assertWalked(name, data, member_lines, errors, status)

    def test_the_writer_writes_what_unzip_reads(self):
        # The undamaged archives of the table are sound for unzip.
        for name in ("sain.zip", "flux.zip", "z64.zip"):
            data = next(c[1] for c in cases() if c[0] == name)
            write(self.path(name), data)
            result = subprocess.run(["unzip", "-tqq", self.path(name)], capture_output=True)
            self.assertEqual(result.returncode, 0, name + ": " + (result.stdout
                                                                  + result.stderr).decode())

    def test_a_zip64_archive_whose_classic_record_says_0xffff_is_rewritten(self):
        # Not a second disk: the detected member is removed as from any ZIP.
        write(self.path("z64.zip"), archive(members(), zip64={}))
        out, code, err = self.run_scanner("z64.zip", "/DEL", stdin=b"o")
        self.assertReport(out, BANNER + OPTION_ON + header(".") + line_ok("z64.zip")
                          + header("./z64.zip") + line_detected("a.com") + PROMPT + DESTROYED
                          + line_ok("b.txt") + summary(3, 1))
        self.assertEqual((code, err), (1, b""))
        with zipfile.ZipFile(self.path("z64.zip")) as kept:
            self.assertEqual(kept.namelist(), ["b.txt"])
            self.assertIsNone(kept.testzip())
            self.assertEqual(kept.read("b.txt"), TEXT)

    def test_a_split_archive_is_told(self):
        # zip -s writes its first segment with a spanning marker before the
        # first member: the members it holds whole are read, the one it
        # cuts is told; the last segment's directory says it is split.
        stage = self.path("stage")
        os.makedirs(stage)
        write(os.path.join(stage, "m.com"), MODULE)
        write(os.path.join(stage, "gros.bin"), bytes(100000))
        subprocess.run(["zip", "-q", "-0", "-s", "64k", self.path("seg.zip"), "m.com",
                        "gros.bin"], cwd=stage, check=True, capture_output=True)
        shutil.rmtree(stage)
        with open(self.path("seg.z01"), "rb") as f:
            first = f.read()
        self.assertEqual(first[:4], b"PK\x07\x08")
        gros_at = first.index(b"gros.bin") - 30
        out, code, err = self.run_scanner("seg.z01")
        self.assertReport(out, BANNER + OPTION_ABSENT + header(".") + line_ok("seg.z01")
                          + header("./seg.z01") + line_detected("m.com") + line_ok("gros.bin")
                          + summary(3, 1))
        self.assertEqual(err.decode(), damaged(
            "seg.z01", "premier segment d'une archive ZIP en plusieurs segments : seuls les "
            "membres qu'il contient entiers sont lus")
            + damaged("seg.z01", "données du membre à l'octet %d coupées à l'octet %d"
                      % (gros_at, len(first))))
        self.assertEqual(code, 1)


class Paths(ScannerTest):
    def deep_report(self, levels):
        """The report of deep.zip: b.com at its top, then `levels` directories
        "a" one in the other and m.com in the last, each level's header shown
        while its path fits the host's limit and the first that does not
        told there."""
        limit = os.pathconf("/", "PC_PATH_MAX")
        path = "./deep.zip"
        pieces = [header("."), line_ok("deep.zip"), header(path), line_detected("b.com")]
        too_long = "\n\tchemin trop long, répertoire non exploré".encode()
        found = 1
        for _ in range(levels):
            if len(path) + len("\\a") + 1 > limit:  # the subdirectory's path
                pieces += [header(path + "\\a"), too_long]
                break
            path += "\\a"
            pieces.append(header(path))
            if len(path) + len("\\*.*") + 1 > limit:  # its search pattern
                pieces.append(too_long)
                break
        else:
            pieces.append(line_detected("m.com"))
            found += 1
        return BANNER + OPTION_ABSENT + b"".join(pieces) + summary(found + 1, found), found

    def test_a_member_deep_in_directories_is_walked_to_or_told(self):
        # 1,535 levels (a name of 3,075 bytes) fit the host's limits; 2,100
        # do not, and the level where they end is told.
        for levels in (1535, 2100):
            with self.subTest(levels=levels):
                with zipfile.ZipFile(self.path("deep.zip"), "w") as archive:
                    archive.writestr("b.com", module())
                    archive.writestr("a/" * levels + "m.com", module(0x0150))
                out, status, err = self.run_scanner("deep.zip")
                expected, found = self.deep_report(levels)
                self.assertReport(out, expected)
                self.assertEqual((status, err), (1, b""))


class Budgets(ScannerTest):
    def test_a_leaf_that_begins_with_a_local_header_is_a_damaged_zip(self):
        # 6 KB whose first bytes are a local header: walked by it, three
        # archives deep, and told, with nothing inflated in search of an end.
        empty = bytes(100)
        leaf = (struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, zlib.crc32(empty), 100,
                            100, 5, 0) + b"a.bin" + empty)
        leaf += bytes((i * 7 + 3) % 251 for i in range(6160 - len(leaf)))
        data, names = leaf, []
        for depth in range(3):
            name = "n%d.zip" % depth if depth else "leaf.bin"
            names.insert(0, name)
            with zipfile.ZipFile(self.path("n.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
                archive.writestr(name, data)
            with open(self.path("n.zip"), "rb") as f:
                data = f.read()
        out, status, err = self.run_scanner("n.zip")
        path = "./n.zip"
        body = header(".") + line_ok("n.zip")
        for name in names:
            body += header(path) + line_ok(name)
            path += "\\" + name
        body += header(path) + line_ok("a.bin")
        self.assertReport(out, BANNER + OPTION_ABSENT + body + summary(5, 0))
        self.assertEqual(err.decode(), "".join(
            "brasquel: archive endommagée %s : %s\n" % (path, what) for what in (
                "fin de l'archive introuvable (archive tronquée ?) : membres lus par leurs "
                "en-têtes locaux",
                "%d octets inexpliqués à l'octet 135" % (6160 - 135))))
        self.assertEqual(status, 2)

    def test_an_archive_past_the_budget_inside_another_is_walked_forward(self):
        # 65 MiB of a stored member in an archive deflated into another: its
        # end would cost decoding them all, so its local headers are
        # walked, through them to the module after. A program of the same
        # size is not searched for an archive at its end, and that is told.
        big = bytes(65 << 20)
        with zipfile.ZipFile(self.path("dedans.zip"), "w", zipfile.ZIP_STORED) as archive:
            archive.writestr("zeros.bin", big)
            archive.writestr("m.com", module())
        with open(self.path("dedans.zip"), "rb") as f:
            inner = f.read()
        os.remove(self.path("dedans.zip"))
        program = b"MZ" + struct.pack("<HH", 0, 2) + bytes(26) + big
        with zipfile.ZipFile(self.path("gros.zip"), "w", zipfile.ZIP_DEFLATED,
                             compresslevel=1) as archive:
            archive.writestr("dedans.zip", inner)
            archive.writestr("prog.exe", program)
        del inner, program, big
        out, status, err = self.run_scanner("gros.zip")
        self.assertReport(out, BANNER + OPTION_ABSENT + header(".") + line_ok("gros.zip")
                          + header("./gros.zip") + line_ok("dedans.zip") + line_ok("prog.exe")
                          + header("./gros.zip\\dedans.zip") + line_ok("zeros.bin")
                          + line_detected("m.com") + header("./gros.zip\\prog.exe")
                          + summary(5, 1))
        self.assertEqual(err.decode(), "brasquel: impossible d'explorer ./gros.zip\\prog.exe : "
                         "fin de l'archive non cherchée : plus de 64 Mio à décompresser\n")
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
