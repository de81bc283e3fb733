"""cd_test.py: CD images walked into: ISO 9660 images damaged or unusual,
raw-sector images (BIN, CloneCD, MDF, MODE2/2336, NRG) written at test time
from an xorriso image, El Torito boot images, UDF discs, and CD images
nested in archives; each report compared whole."""
import os
import shutil
import struct
import subprocess
import unittest

import cd_images
from container_test import ContainerTest, Report, below, boundaries, run
from harness import (BANNER, IMPOSSIBLE, OPTION_ABSENT, OPTION_ON, b, header, is_module, line_detected,
                     line_ok, line_read_error, module, summary, write)
from images import Disk

SECTOR = 2048
# The system identifier of El Torito's boot record.
EL_TORITO_SYSTEM = b"EL TORITO SPECIF" b"ICATION"
DESCRIPTORS = 16 * SECTOR


def le32(data, at):
    return struct.unpack("<I", data[at:at + 4])[0]


def both_endian(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


class Iso:
    """The primary tree of an ISO 9660 image, read from its bytes: where each
    directory record lies, so that a test can damage one."""

    def __init__(self, data):
        self.data = bytearray(data)
        primary = self.data[DESCRIPTORS:DESCRIPTORS + SECTOR]
        assert primary[1:6] == b"CD001" and primary[0] == 1
        self.blocks = le32(primary, 80)
        self.root = (le32(primary, 156 + 2), le32(primary, 156 + 10))

    def records(self, extent, length):
        """(offset, ISO name, extent, size, is a directory) of each record."""
        for sector in range(extent * SECTOR, extent * SECTOR + length, SECTOR):
            at = sector
            while at < sector + SECTOR and self.data[at] != 0:
                size = self.data[at]
                name = bytes(self.data[at + 33:at + 33 + self.data[at + 32]])
                if name not in (b"\0", b"\1"):
                    yield (at, name.split(b";")[0].decode(), le32(self.data, at + 2),
                           le32(self.data, at + 10), bool(self.data[at + 25] & 2))
                at += size

    def find(self, path):
        """The record of `path` ("B/B1.COM": ISO names): its offset, extent and size."""
        extent, length = self.root
        for part in path.split("/"):
            for at, name, extent_of, size, _ in self.records(extent, length):
                if name == part:
                    break
            else:
                raise KeyError(path)
            extent, length = extent_of, size
        return at, extent, length

    def set_extent(self, path, extent=None, size=None):
        at, old_extent, old_size = self.find(path)
        if extent is not None:
            self.data[at + 2:at + 10] = both_endian(extent)
        if size is not None:
            self.data[at + 10:at + 18] = both_endian(size)
        return old_extent, old_size

    def files(self):
        """Every file's (path in ISO names, extent, size), the whole tree."""
        out, pending = [], [("", self.root)]
        while pending:
            path, (extent, length) = pending.pop()
            for _, name, extent_of, size, directory in self.records(extent, length):
                full = path + "/" + name if path else name
                if directory:
                    pending.append((full, (extent_of, size)))
                else:
                    out.append((full, extent_of, size))
        return out


def tree_members():
    """A small tree: modules beside the directories that the damage reaches."""
    return [("a.com", module()), ("b/b1.com", module(0x0300, 3000)),
            ("b/c/c1.com", b"ordinaire" * 10), ("d/d1.com", module(0x0200)),
            ("e.txt", b"texte\n")]


def without(members, prefix):
    return [(p, d) for p, d in members if not (p == prefix or p.startswith(prefix + "/"))]


class CdTest(ContainerTest):
    def iso(self, name, members, options=()):
        stage = self.stage(members)
        run("xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", *options, "-o", self.path(name),
            ".", cwd=stage)
        shutil.rmtree(stage)
        return self.bytes_of(name)

    def assertWalked(self, name, members, told=b"", extra_status=False):
        """`name` scanned whole: every member of `members` (path, bytes), the
        messages `told` exactly, and the status that follows from them."""
        out, status, err = self.scan(name)
        expected = self.named(name, [(p, d, None) for p, d in members])
        self.assertReport(out, expected.whole())
        self.assertEqual(err, told, name)
        self.assertEqual(status, 1 if expected.detected else (2 if told or extra_status else 0),
                         name)


class RawSectors(CdTest):
    def layouts(self, iso):
        """Each raw layout of `iso`: (file name, bytes)."""
        return [("mode1.bin", cd_images.raw(iso, 1)),
                ("mode2.bin", cd_images.raw(iso, 2)),
                ("mixte.bin", cd_images.raw(iso, 1) + cd_images.audio(40)),
                ("clone.img", cd_images.raw(iso, 1) + cd_images.audio(3, seed=5)),
                ("canaux.mdf", cd_images.raw(iso, 1, with_subchannels=True)),
                ("mode2.iso", cd_images.mode2_only(iso)),
                ("brut.nrg", cd_images.nrg(cd_images.raw(iso, 1), 2352, 0x0600)),
                ("ancien.nrg", cd_images.nrg(iso, SECTOR, 0, old=True, pregap=150)),
                ("canaux.nrg", cd_images.nrg(cd_images.raw(iso, 2, True), 2448, 0x0F00))]

    def test_every_raw_layout_walked_as_its_disc_and_every_header_typed_back(self):
        members = boundaries()
        iso = self.iso("source.iso", members)
        os.remove(self.path("source.iso"))
        model = [(p, d, None) for p, d in members]
        for name, data in self.layouts(iso):
            with self.subTest(layout=name):
                write(self.path(name), data)
                out, status, err = self.scan(name)
                self.assertReport(out, self.named(name, model).whole())
                self.assertEqual((status, err), (1, b""))
                paths = [line[len("Répertoire : "):] for line in out.decode().split("\n")
                         if line.startswith("Répertoire : ")][2:]
                self.assertEqual(len(paths), 3)
                for number, path in enumerate(paths):
                    # Typed with "\\" inside, or with "/" every other time.
                    word = path.replace("\\", "/") if number % 2 else path
                    part = Report()
                    part.container(word, below(model, path.split("\\")[1:]))
                    got, status, _ = self.scan(word)
                    self.assertReport(got, part.whole())
                    self.assertEqual(status, 1 if part.detected else 0, path)
                os.remove(self.path(name))

    def test_a_raw_image_is_never_written(self):
        members = [("m.com", module()), ("sous/n.com", module(0x0150))]
        iso = self.iso("source.iso", members)
        for name, data in self.layouts(iso)[:1] + self.layouts(iso)[6:7]:
            write(self.path(name), data)
            out, status, err = self.scan(name, "/DEL")
            expected = Report()
            expected.pieces.append(header("."))
            expected.file(name, data)
            expected.pieces.append(header("./" + name) + line_detected("m.com") + IMPOSSIBLE
                                   + header("./" + name + "\\sous") + line_detected("n.com")
                                   + IMPOSSIBLE)
            expected.checked, expected.detected = 3, 2
            self.assertReport(out, expected.whole(OPTION_ON))
            refusal = b" : membre d'un conteneur ISO 9660 : seules les archives ZIP sont " \
                      b"r\xc3\xa9\xc3\xa9crites, rien n'est modifi\xc3\xa9\n"
            self.assertEqual(err, b"brasquel: suppression impossible de ./" + b(name)
                             + b"\\m.com" + refusal + b"brasquel: suppression impossible de ./"
                             + b(name) + b"\\sous\\n.com" + refusal)
            self.assertEqual(status, 1)
            self.assertEqual(self.bytes_of(name), data)

    def test_a_raw_disc_that_holds_no_iso_is_told(self):
        # Raw sectors whose sector 16 holds no volume descriptor (another
        # file system): recognised by their sync pattern, told as not read.
        data = bytearray(cd_images.raw(bytes(40 * SECTOR), 1))
        write(self.path("autre.bin"), bytes(data))
        out, status, err = self.scan("autre.bin")
        self.assertNamed(out, "autre.bin", [])
        self.assertEqual(status, 2)
        self.assertEqual(err, b"brasquel: impossible d'explorer ./autre.bin : format non lu : "
                              b"le disque CD brut ne contient ni FAT ni ISO 9660 lisible\n")
        # Audio alone is no disc to read: an ordinary file.
        write(self.path("audio.bin"), cd_images.audio(30))
        out, status, err = self.scan("audio.bin")
        self.assertReport(out, BANNER + OPTION_ABSENT + header(".") + line_ok("audio.bin")
                          + summary(1, 0))
        self.assertEqual((status, err), (0, b""))


class Nested(CdTest):
    def test_a_bin_in_a_zip_and_an_iso_in_a_7z_typed_through(self):
        # In the order an ISO 9660 directory keeps them: sorted.
        inner = [("w.txt", b"rien"), ("x.com", module(0x0160)), ("y/z.com", module(0x0170))]
        iso = self.iso("cd.iso", inner)
        write(self.path("stage2", "jeu.bin"), cd_images.raw(iso, 2))
        bin_data = self.bytes_of(os.path.join("stage2", "jeu.bin"))
        shutil.rmtree(self.path("stage2"))
        self.make("zip", "cd.zip", [("jeu.bin", bin_data)])
        self.make("7z", "cd.7z", [("cd.iso", iso)])
        model = [(p, d, None) for p, d in inner]
        for archive, member, data in (("cd.zip", "jeu.bin", bin_data), ("cd.7z", "cd.iso", iso)):
            with self.subTest(archive=archive):
                out, status, err = self.scan(archive)
                expected = self.named(archive, [(member, data, model)])
                self.assertReport(out, expected.whole())
                self.assertEqual((status, err), (1, b""))
                word = "./%s\\%s\\y" % (archive, member)
                part = Report()
                part.container(word, below(model, ["y"]))
                got, status, _ = self.scan(word)
                self.assertReport(got, part.whole())
                self.assertEqual(status, 1)


class Damaged(CdTest):
    def test_damaged_records_are_skipped_and_told_and_the_rest_read(self):
        members = tree_members()
        source = Iso(self.iso("source.iso", members))
        root = source.root[0]
        b_extent = source.find("B")[1]
        d_extent = source.find("D")[1]
        beyond = source.blocks + 5
        e_at = source.find("E.TXT")[0]

        def loop_to_root(iso):
            iso.set_extent("D", *source.root)

        def loop_to_parent(iso):
            iso.set_extent("B/C", b_extent, source.find("B")[2])

        def huge_directory(iso):
            iso.set_extent("D", size=0xFFFFF800)

        def huge_extent(iso):
            iso.set_extent("E.TXT", extent=0xFFFFFF00)

        def past_the_end(iso):
            iso.set_extent("B/B1.COM", extent=beyond)

        def short_record(iso):
            iso.data[e_at] = 20

        cases = [
            (loop_to_root, without(members, "d"),
             "boucle : le répertoire d renvoie à un répertoire déjà lu (bloc %d)" % root),
            (loop_to_parent, without(members, "b/c"),
             "boucle : le répertoire b\\c renvoie à un répertoire déjà lu (bloc %d)" % b_extent),
            (huge_directory, without(members, "d"),
             "répertoire d hors du volume (bloc %d) : non lu" % d_extent),
            (huge_extent, without(members, "e.txt"),
             "fichier e.txt hors du volume (bloc %d) : non lu" % 0xFFFFFF00),
            (past_the_end, without(members, "b/b1.com"),
             "fichier b\\b1.com hors du volume (bloc %d) : non lu" % beyond),
            (short_record, without(members, "e.txt"),
             "enregistrement de répertoire invalide dans \\, octet %d" % e_at),
        ]
        for damage, kept, message in cases:
            with self.subTest(damage=damage.__name__):
                iso = Iso(bytes(source.data))
                damage(iso)
                name = damage.__name__ + ".iso"
                write(self.path(name), bytes(iso.data))
                self.assertWalked(name, kept, ("brasquel: archive endommagée ./%s : %s\n"
                                               % (name, message)).encode())

    def test_cut_images_and_odd_sizes(self):
        members = tree_members()
        data = self.iso("source.iso", members)
        iso = Iso(data)
        # The file laid last, cut at its first byte: listed, unreadable there.
        last_path, last_extent, last_size = max(iso.files(), key=lambda f: f[1])
        last = [p for p, _ in members if p.upper() == last_path][0]
        cut = last_extent * SECTOR
        write(self.path("coupe.iso"), data[:cut])
        out, status, err = self.scan("coupe.iso")
        expected = self.named("coupe.iso", [(p, d, None) for p, d in members])
        shown = last.split("/")[-1]
        verdict = line_detected(shown) if is_module(dict(members)[last]) else line_ok(shown)
        expected.pieces[expected.pieces.index(verdict)] = line_read_error(shown)
        expected.detected -= is_module(dict(members)[last])
        self.assertReport(out, expected.whole())
        self.assertEqual(status, 1 if expected.detected else 2)
        self.assertIn(("brasquel: archive endommagée ./coupe.iso : image tronquée : %s "
                       "s'étend au-delà de sa fin (octet %d)\n"
                       % (last.replace("/", "\\"), cut + last_size)).encode(), err)

        # Cut inside the root directory: nothing is listed, the cut is told.
        cut = iso.root[0] * SECTOR + 1000
        write(self.path("racine.iso"), data[:cut])
        out, status, err = self.scan("racine.iso")
        self.assertNamed(out, "racine.iso", [])
        self.assertEqual((status, err), (2, (
            "brasquel: archive endommagée ./racine.iso : image tronquée : le répertoire \\ "
            "s'arrête à l'octet %d\n" % (iso.root[0] * SECTOR)).encode()))
        # Cut inside the primary volume descriptor: an ISO all the same, not read.
        write(self.path("descripteur.iso"), data[:DESCRIPTORS + 100])
        out, status, err = self.scan("descripteur.iso")
        self.assertNamed(out, "descripteur.iso", [])
        self.assertEqual((status, err), (2, b"brasquel: impossible d'explorer ./descripteur.iso"
                                            b" : descripteur de volume illisible\n"))

        # One byte appended, one missing from the padding at the end, and a
        # system area in front (a hybrid image): read whole, nothing told.
        write(self.path("plus1.iso"), data + b"\x1a")
        self.assertWalked("plus1.iso", members)
        write(self.path("moins1.iso"), data[:-1])
        self.assertWalked("moins1.iso", members)
        # The system area as a hybrid's: boot code first (xor bp, bp; nop).
        system = (b"\x33\xed\x90\x90" + bytes(range(4, 256)) * 131)[:DESCRIPTORS]
        write(self.path("stage-g", "systeme.bin"), system[:DESCRIPTORS])
        hybrid = self.iso("hybride.iso", members, ("-G", self.path("stage-g", "systeme.bin")))
        self.assertEqual(hybrid[:DESCRIPTORS], system[:DESCRIPTORS])
        self.assertWalked("hybride.iso", members)


class Extents(CdTest):
    def test_a_file_of_two_extents_is_one_member(self):
        # A module whose marker block lies in its second extent: read as
        # one file only if both extents are joined.
        program = module(0x0A00, 5000)
        members = [("a.txt", b"avant"), ("m.com", program), ("z.txt", b"apres")]
        iso = Iso(self.iso("source.iso", members))
        at, extent, size = iso.find("M.COM")
        length = iso.data[at]
        sector_end = at - at % SECTOR + SECTOR
        used = at
        while used < sector_end and iso.data[used] != 0:
            used += iso.data[used]
        self.assertLessEqual(used + length, sector_end)  # room for one more record
        first = bytearray(iso.data[at:at + length])
        second = bytearray(first)
        first[10:18] = both_endian(SECTOR)
        first[25] |= 0x80  # more extents follow
        second[2:10] = both_endian(extent + 1)
        second[10:18] = both_endian(size - SECTOR)
        iso.data[at:used + length] = first + second + iso.data[at + length:used]
        write(self.path("deux.iso"), bytes(iso.data))
        self.assertWalked("deux.iso", members)


    def test_a_rock_ridge_tree_deeper_than_eight_shown_where_it_belongs(self):
        # genisoimage moves the directories below the eighth level into
        # rr_moved, leaving a child link where each belongs.
        deep = "/".join("n%d" % level for level in range(11))
        members = [("a.com", module()), (deep + "/fond.com", module(0x0150)),
                   ("n0/n1/n2/n3/n4/n5/n6/n7/huit.txt", b"huit")]
        stage = self.stage(members)
        run("genisoimage", "-quiet", "-R", "-o", self.path("profond.iso"), ".", cwd=stage)
        self.assertWalked("profond.iso", members)


class BootImages(CdTest):
    def floppy(self, name, files):
        disk = Disk.floppy(self.path(name), 1440)
        disk.fill([(path, data, 0) for path, data in files], self.path("scratch"))
        return self.bytes_of(name)

    def test_el_torito_images_are_members_walked_as_disks(self):
        boot = [("JEU.COM", module()), ("LISEZ.TXT", b"disquette\r\n")]
        floppy = self.floppy("boot.img", boot)
        loader = module(0x0180, 2048) + bytes(4096)  # a no-emulation loader: 2,048 loaded
        for label, options, image_name, image, inner in (
                ("disquette", ["-b", "boot/floppy.img"], "DISQUETTE.IMG", floppy,
                 [(p, d, None) for p, d in boot]),
                ("amorce", ["-b", "boot/loader.bin", "-no-emul-boot", "-boot-load-size", "4"],
                 "AMORCE.BIN", loader[:2048], None)):
            with self.subTest(emulation=label):
                files = [("lisez.txt", b"cd\n"), ("boot/floppy.img", floppy),
                         ("boot/loader.bin", loader)]
                name = label + ".iso"
                path = options[1]
                self.iso(name, files, options + ["-c", "boot/boot.cat", "-hide", path,
                                                 "-hide-joliet", path])
                catalogue = self.iso_catalogue(name)
                walked = [(p, d, None) for p, d in boot]
                shown = [(p, d, walked if d is floppy else None) for p, d in files if p != path]
                shown.insert(1, ("boot/boot.cat", catalogue, None))
                model = shown + [("[BOOT]/" + image_name, image, inner)]
                out, status, err = self.scan(name)
                expected = self.named(name, model)
                self.assertReport(out, expected.whole())
                self.assertEqual((status, err), (1, b""))
                word = "./%s\\[BOOT]\\%s" % (name, image_name)
                if inner is not None:
                    part = Report()
                    part.container(word, inner)
                    got, status, _ = self.scan(word)
                    self.assertReport(got, part.whole())

    def iso_catalogue(self, name):
        data = self.bytes_of(name)
        for sector in range(17, 40):
            at = sector * SECTOR
            if data[at:at + 6] == b"\0CD001" and data[at + 7:at + 30] == EL_TORITO_SYSTEM:
                first = le32(data, at + 71) * SECTOR
                return data[first:first + SECTOR]
        raise AssertionError("no boot record")

    def test_a_hard_disk_emulation_image(self):
        parts = Disk.hard_disk(self.path("disque.img"), 11, [(16, 10)])
        parts[0].fill([("DUR.COM", module(0x0190), 0)], self.path("scratch"))
        disk = self.bytes_of("disque.img")
        end = max(le32(disk, 446 + 16 * i + 8) + le32(disk, 446 + 16 * i + 12)
                  for i in range(4) if disk[446 + 16 * i + 4]) * 512
        path = "boot/disque.img"
        self.iso("dur.iso", [(path, disk)], ["-b", path, "-hard-disk-boot", "-c", "boot/boot.cat",
                                              "-hide", path, "-hide-joliet", path])
        out, status, err = self.scan("dur.iso")
        self.assertEqual((status, err), (1, b""))
        model = [("boot/boot.cat", self.iso_catalogue("dur.iso"), None),
                 ("[BOOT]/DISQUE.IMG", disk[:end],
                  [("1/DUR.COM", module(0x0190), None)])]
        self.assertReport(out, self.named("dur.iso", model).whole())


class Udf(CdTest):
    def test_udf_alone_is_told_and_a_bridge_disc_read(self):
        os.mkdir(self.path("u"))
        with open(self.path("u", "disque.udf"), "wb") as f:
            f.truncate(2 << 20)
        run("mkudffs", "--media-type=hd", "--blocksize=2048", self.path("u", "disque.udf"))
        out, status, err = self.scan("u/disque.udf")
        self.assertReport(out, BANNER + OPTION_ABSENT + header("u") + line_ok("disque.udf") + header(
            "u/disque.udf") + summary(1, 0))
        self.assertEqual((status, err), (2, b"brasquel: impossible d'explorer u/disque.udf : "
                                            b"format non lu (UDF)\n"))
        members = [("m.com", module()), ("sous/t.txt", b"texte")]
        stage = self.stage(members)
        run("genisoimage", "-quiet", "-R", "-udf", "-o", self.path("pont.iso"), ".", cwd=stage)
        self.assertWalked("pont.iso", members)


if __name__ == "__main__":
    unittest.main()
