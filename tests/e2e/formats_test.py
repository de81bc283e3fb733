"""formats_test.py: the formats of DOS install disks and BBS file areas
(SZDD, KWAJ, CAB, ZOO) on the probe's boundaries, names as stored, removals
refused with nothing changed, damage told; each report compared whole, each
fixture first checked by a reference decoder."""
import os
import shutil
import struct
import subprocess
import unittest

from container_test import (ContainerTest, Report, boundaries, run, sample_archives, verdict,
                            zip_of_method)
from dos_formats import (crc16, dcl_implode, dynamite_explode, installshield, kwaj, lbr,
                         lsar_tests, mspack_expand, squeeze, szdd, zoo)
from harness import (BANNER, BINARY, IMPOSSIBLE, OPTION_ON, b, header, is_module, line_detected,
                     line_ok, line_read_error, module, readdir_order, summary, write)


def compressed_name(name):
    """The name COMPRESS -r gives a file: its last letter replaced by "_"."""
    return name[:-1] + "_"


class DosFormats(ContainerTest):
    def expand_checked(self, kind, data, plain):
        """`data`, a file of libmspack's `kind`, decoded by libmspack itself
        to `plain`: the fixture is what the format says."""
        write(self.path("fixture"), data)
        self.assertEqual(mspack_expand(kind, self.path("fixture"), self.path("expanded")), 0)
        with open(self.path("expanded"), "rb") as f:
            self.assertEqual(f.read(), plain)
        os.remove(self.path("fixture"))
        os.remove(self.path("expanded"))

    def single_files(self, folder, files):
        """`files` ((file name, bytes, member name, member bytes)) written into
        `folder`; the report of a walk of it: each file's line, then each
        file walked as a container of its one member."""
        for name, data, _, _ in files:
            write(self.path(folder, name), data)
        by_name = {name: (data, member, plain) for name, data, member, plain in files}
        expected = Report()
        expected.pieces.append(header(folder))
        order = [name for name, _ in readdir_order(self.path(folder))]
        for name in order:
            expected.file(name, by_name[name][0])
        for name in order:
            _, member, plain = by_name[name]
            expected.container(folder + "/" + name, [(member, plain, None)])
        return expected

    def test_every_format_on_the_probe_boundaries(self):
        members = [m for m in boundaries()]
        flat = [(p.replace("/", "_"), d) for p, d in members]
        # SZDD: one file a member, named as COMPRESS -r names it; the member
        # is that name with its letter given back (as stored, "m" too).
        files = []
        for i, (name, data) in enumerate(flat):
            letter = name[-1] if i % 2 == 0 else name[-1].upper()
            packed = szdd(data, letter)
            self.expand_checked("szdd", packed, data)
            files.append((compressed_name(name).upper(), packed,
                          compressed_name(name).upper()[:-1] + letter, data))
        # KWAJ in each method written here, the name stored or not, the
        # length stored or not (then measured by decoding the whole file).
        for i, (name, data) in enumerate(flat):
            method, stored_name, length = (0, 1, 2, 4)[i % 4], i % 2 == 0, i % 3 != 2
            packed = kwaj(data, method, name.upper() if stored_name else None, length)
            self.expand_checked("kwaj", packed, data)
            file_name = "K%d.KWJ" % i
            files.append((file_name, packed, name.upper() if stored_name else file_name, data))
        # Squeezed files of CP/M, the stored name their member's; lsar
        # tests each first.
        for i, (name, data) in enumerate(flat):
            packed = squeeze(data, name.upper())
            write(self.path("fixture"), packed)
            code, tested = lsar_tests(self.path("fixture"))
            self.assertEqual(code, 0, tested)
            files.append(("S%d.CQM" % i, packed, name.upper(), data))
        expected = self.single_files("seuls", files)
        out, status, err = self.scan("seuls")
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (1, b""))

        # ZOO: stored and LZW members, directories as zoo stores them; lsar
        # tests each member first.
        data = zoo([(p, d, i % 2) for i, (p, d) in enumerate(members)])
        write(self.path("t.zoo"), data)
        code, tested = lsar_tests(self.path("t.zoo"))
        self.assertEqual(code, 0, tested)
        self.assertIn(b"%d passed, 0 failed" % len(members), tested)
        # CAB by gcab: MSZIP and stored folders.
        stage = self.stage(members)
        run("gcab", "-c", "-z", self.path("z.cab"), *[p for p, _ in members], cwd=stage)
        run("gcab", "-c", self.path("s.cab"), *[p for p, _ in members], cwd=stage)
        shutil.rmtree(stage)
        # InstallShield 3: the directory written here, the data DCL's.
        write(self.path("DATA.Z"), installshield(members, coded_literals=True))
        for name in ("t.zoo", "z.cab", "s.cab", "DATA.Z"):
            with self.subTest(name=name):
                out, status, err = self.scan(name)
                expected = self.named(name, [(p, d, None) for p, d in members])
                self.assertReport(out, expected.whole())
                self.assertEqual((status, err), (1, b""))
        # A CP/M library of 8.3 names, one member squeezed (walked into in
        # turn); lsar tests it first.
        upper = [(p.upper(), d) for p, d in flat]
        inner = squeeze(module(0x0180), "DANS.COM")
        write(self.path("T.LBR"), lbr(upper + [("DANS.CQM", inner)]))
        code, tested = lsar_tests(self.path("T.LBR"))
        self.assertEqual(code, 0, tested)
        out, status, err = self.scan("T.LBR")
        expected = self.named("T.LBR", [(p, d, None) for p, d in upper]
                              + [("DANS.CQM", inner, [("DANS.COM", module(0x0180), None)])])
        self.assertReport(out, expected.whole())
        self.assertEqual((status, err), (1, b""))

    def test_the_cabinet_of_quantum_and_lzx_folders(self):
        folder = sample_archives()
        if folder is None:
            self.skipTest("no shared/archives beside the checkout, nor BRASQUEL_SAMPLE_ARCHIVES")
        shutil.copy(os.path.join(folder, "cab", "mixed.cab"), self.path("mixed.cab"))
        out, status, err = self.scan("mixed.cab")
        members = [(name, subprocess.run(["7zz", "x", "-so", self.path("mixed.cab"), name],
                                         capture_output=True, check=True).stdout, None)
                   for name in ("mszip.txt", "lzx.txt", "qtm.txt")]
        self.assertReport(out, self.named("mixed.cab", members).whole())
        self.assertEqual((status, err), (0, b""))

    def test_a_member_found_is_never_removed(self):
        stage = self.stage([("m.com", module())])
        run("gcab", "-c", "-z", self.path("r.cab"), "m.com", cwd=stage)
        cases = (("PROG.CO_", szdd(module(), "M"), "PROG.COM", "SZDD"),
                 ("PROG.KWJ", kwaj(module(), 2, "PROG.COM"), "PROG.COM", "KWAJ"),
                 ("r.zoo", zoo([("m.com", module(), 1)]), "m.com", "ZOO"),
                 ("r.cab", self.bytes_of("r.cab"), "m.com", "CAB"),
                 ("_SETUP.LIB", installshield([("m.com", module())]), "m.com", "InstallShield"),
                 ("R.LBR", lbr([("M.COM", module())]), "M.COM", "LBR"),
                 ("M.CQM", squeeze(module(), "M.COM"), "M.COM", "SQ"))
        for name, data, member, kind in cases:
            with self.subTest(kind=kind):
                write(self.path(name), data)
                out, status, err = self.remove(name)
                self.assertReport(out, BANNER + OPTION_ON + header(".") + verdict(name, data)
                                  + header("./" + name) + line_detected(member) + IMPOSSIBLE
                                  + summary(2, 1))
                self.assertEqual(status, 1)
                reason = ("membre d'un conteneur %s : seules les archives ZIP sont réécrites, "
                          "rien n'est modifié" % kind).encode()
                self.assertEqual(err, b"brasquel: suppression impossible de ./" + b(name)
                                 + b"\\" + b(member) + b" : " + reason + b"\n")
                self.assertEqual(self.bytes_of(name), data)
                os.remove(self.path(name))

    def test_crunched_files_are_told_as_not_read(self):
        # CRUNCH's codes are not ARC's: such a file is recognised and told,
        # never a plain file.
        write(self.path("LISEZ.TZT"), b"\x76\xfeLISEZ.TXT\0" + bytes([0x20, 0x20, 0, 0]) + bytes(300))
        out, status, err = self.scan("LISEZ.TZT")
        self.assertNamed(out, "LISEZ.TZT", [])
        self.assertEqual(status, 2)
        self.assertEqual(err, "brasquel: impossible d'explorer ./LISEZ.TZT : format non lu : "
                              "fichier comprimé par CRUNCH (CP/M)\n".encode())

    def remove(self, *words):
        result = subprocess.run([BINARY, *words, "/DEL"], input=b"o", capture_output=True,
                                cwd=self.tmp, timeout=60, start_new_session=True)
        return result.stdout, result.returncode, result.stderr

    def test_damage_is_told(self):
        first, second, third = module(0x0150), b"texte ordinaire " * 20, module(0x0160)
        archive = bytearray(zoo([("a.com", first, 1), ("b.txt", second, 0), ("c.com", third, 1)]))
        tags = [i for i in range(len(archive)) if archive[i:i + 4] == b"\xdc\xa7\xc4\xfd"]
        broken = bytearray(archive)
        broken[tags[2]] ^= 0xFF  # the second member's entry (the first tag is the archive's)
        short = bytearray(archive)
        at = short.index(second)
        short[at] ^= 1  # the stored member read whole: its CRC-16 differs
        cut_szdd = szdd(module(0x2140, 9000), "M")[:600]  # cut before the block
        setup = installshield([("a.com", first), ("b.com", third)])
        cut_setup = setup[:-10]  # inside the second file's entry
        sum_wrong = bytearray(squeeze(module(0x0170), "SOMME.COM"))
        sum_wrong[2] ^= 1  # the sum of the original bytes
        cases = (
            # name, bytes, lines of the container, detected, error stream
            ("entree.zoo", broken, [line_detected("a.com"), line_detected("c.com")], 2,
             "brasquel: archive endommagée ./entree.zoo : entrée illisible à l'octet %d\n"
             % tags[2]),
            ("crc.zoo", short, [line_detected("a.com"), line_read_error("b.txt"),
                                line_detected("c.com")], 2,
             "brasquel: impossible de lire ./crc.zoo\\b.txt : données endommagées ou illisibles\n"),
            ("COUPE.Z", cut_setup, [line_detected("a.com")], 1,
             "brasquel: archive endommagée ./COUPE.Z : entrée coupée à l'octet %d\n"
             % (len(setup) - 30 - len("b.com"))),
            ("SOMME.CQM", sum_wrong, [line_detected("SOMME.COM")], 1,
             "brasquel: archive endommagée ./SOMME.CQM : somme de contrôle fausse\n"),
            ("COUPE.CO_", cut_szdd, [line_read_error("COUPE.COM")], 0,
             "brasquel: impossible de lire ./COUPE.CO_\\COUPE.COM : données endommagées ou "
             "illisibles\n"),
        )
        for name, data, lines, detected, told in cases:
            with self.subTest(name=name):
                write(self.path(name), bytes(data))
                out, status, err = self.scan(name)
                self.assertNamed(out, name, lines, detected)
                self.assertEqual((status, err.decode()), (1 if detected else 2, told))
                os.remove(self.path(name))


class LaterZipMethods(ContainerTest):
    def test_deflate64_and_dcl_implode_on_the_probe_boundaries(self):
        members = boundaries()
        stage = self.stage(members)
        run("7zz", "a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", self.path("d64.zip"),
            *[p for p, _ in members], cwd=stage)
        shutil.rmtree(stage)
        self.assertBoundaries("d64.zip", members)
        # DCL: each literal form and dictionary, matches or literals alone;
        # libdynamite's decoder checks the forms of plain literals first.
        for coded in (False, True):
            for dictionary in (4, 5, 6):
                for matches in (True, False):
                    with self.subTest(coded=coded, dictionary=dictionary, matches=matches):
                        def implode(data):
                            packed = dcl_implode(data, coded, dictionary, matches)
                            if not coded:
                                self.assertEqual(dynamite_explode(packed), data)
                            return packed
                        zip_of_method(self.path("dcl.zip"), members, 10, implode)
                        self.assertBoundaries("dcl.zip", members)

    def test_a_zip_inside_is_read_through_the_whole_member(self):
        # The inner archive's end record is its last bytes: the outer member
        # is decoded to its end and checked against its CRC-32.
        inner = self.make("zip", "in.zip", [("m.com", module()), ("t.txt", bytes(range(256)) * 300)])
        write(self.path("stage", "in.zip"), inner)
        run("7zz", "a", "-tzip", "-mm=Deflate64", "-bd", "-bso0", self.path("o64.zip"), "in.zip",
            cwd=self.path("stage"))
        zip_of_method(self.path("odcl.zip"), [("in.zip", inner)], 10,
                      lambda data: dcl_implode(data, True, 6))
        for name in ("o64.zip", "odcl.zip"):
            with self.subTest(name=name):
                out, status, err = self.scan(name)
                expected = self.named(name, [("in.zip", inner, [("m.com", module(), None),
                                                                 ("t.txt", b"", None)])])
                self.assertReport(out, expected.whole())
                self.assertEqual((status, err), (1, b""))
        # One byte changed near the end: the CRC-32 no longer holds.
        data = bytearray(self.bytes_of("odcl.zip"))
        directory = data.rindex(b"PK\x01\x02")
        data[directory - 40] ^= 0x10
        write(self.path("odcl.zip"), bytes(data))
        out, status, err = self.scan("odcl.zip")
        # Where the change lands in the inner archive depends on the bytes
        # zip wrote (their times): its module may still be found by the
        # inner archive's own recovery, and a detection wins over 2.
        self.assertEqual(status, 1 if b"FICHIER CONTAMINE" in out else 2)
        self.assertIn(b"odcl.zip\\in.zip", err)


if __name__ == "__main__":
    unittest.main()
