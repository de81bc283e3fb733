"""preservation_test.py: floppy preservation images, made at test time from
one FAT floppy (modules at the probe's boundaries) by dsktrans and by the
tests' own writers (floppies.py): IMD, Teledisk with normal and advanced
compression, CopyQM. Their disks decode to the raw floppy byte for byte; each
is walked, typed back and nested exactly as the raw floppy is; no removal
ever writes in one; damage is told where it lies. Then the formats known to
hold files that nothing reads: told, by name, and their look-alikes not."""
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

import floppies
from floppies import CORRUPT, DATA_ERROR, LEFT_OUT, UNREADABLE
from harness import (IMPOSSIBLE, PROMPT, b, header, line_detected, line_ok, line_read_error,
                     module, planted, snapshot, zip_of)
import image_walk_test
from image_walk_test import deep_tree, part_of, report
from images import Disk, Fat, run

DISK_DUMP = os.path.abspath(os.environ.get("DISK_DUMP", os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "disk_dump")))

REFUSAL = ("image de disquette %s, une copie d'archive dont l'encodage compte : rien n'est "
           "modifié (pour nettoyer ce disque, le convertir d'abord en image brute, par "
           "exemple avec dsktrans -otype raw, puis passer /DEL sur l'image brute)")


def floppy_contents():
    """Files at the probe's boundaries, a subdirectory, a ZIP inside."""
    far = bytearray(200 * 1024)
    far[2:4] = struct.pack("<H", 0x80FF)  # the farthest block: 32 KiB in
    far[0x7FFF:0x8003] = bytes([0x63, 0x19, 0x14, 0xD3])
    return [("PROG.COM", module(0x0140), 0),              # the block at the file's end
            ("COURT.COM", module(0x0140)[:-1], 0),        # one byte short of it
            ("PETIT.COM", planted(0x0120, 20, 0x20), 0),  # shorter than 32 bytes
            ("LOIN.COM", bytes(far), 0),
            ("AVANT.COM", planted(0x00FF, 4096, 0), 0),   # an address before the file
            "JEUX\\", ("JEUX\\JEU.COM", module(0x0300, 5000), 0),
            ("JEUX\\PACK.ZIP", zip_of([("dedans.com", module(0x0180))]), 0),
            "JEUX\\SOUS\\", ("JEUX\\SOUS\\TEXTE.TXT", text(48 * 1024), 0)]


def text(size, seed=1984):
    """Letters that compress poorly: enough symbols for LZSS-Huffman's tree
    to be rebuilt (its root's weight reaching 32768) more than once."""
    generator = random.Random(seed)
    return bytes(generator.choice(b"abcdefghijklmnopqrstuvwxyz .,\n") for _ in range(size))


def floppy_report(host, name="disque"):
    """The walk of the directory `host` holding the floppy `name`, stated
    from its contents: (header, lines) for each directory."""
    top = host + "/" + name
    parts = [(host, [line_ok(name)]),
             (top, [line_detected("PROG.COM"), line_ok("COURT.COM"), line_ok("PETIT.COM"),
                    line_detected("LOIN.COM"), line_ok("AVANT.COM")]),
             (top + "\\JEUX", [line_detected("JEU.COM"), line_ok("PACK.ZIP")]),
             (top + "\\JEUX\\PACK.ZIP", [line_detected("dedans.com")]),
             (top + "\\JEUX\\SOUS", [line_ok("TEXTE.TXT")])]
    return parts


def advanced(td0):
    """A normal Teledisk image compressed as Teledisk's advanced mode does."""
    header = bytearray(b"td" + td0[2:10])
    header += struct.pack("<H", floppies.crc16(header))
    return bytes(header) + floppies.lzss_huffman(td0[12:])


def place(raw, offset):
    """(cylinder, head, ID) of the sector at `offset` of the raw floppy."""
    _, heads, spt, size = floppies.geometry(raw)
    sector = offset // size
    return sector // (spt * heads), (sector // spt) % heads, sector % spt + 1


# kind: (the layout's name, the libdsk type that reads it back)
KINDS = {
    "imd": ("IMD", "imd"), "td0": ("Teledisk", "td0"), "cqm": ("CopyQM", "cqm"),
    "td0a": ("Teledisk", "td0"),  # dsktrans's TD0, compressed by the tests
    "imdw": ("IMD", "imd"), "td0w": ("Teledisk", "td0"),  # the tests' writers
    "td0aw": ("Teledisk", "td0"), "cqmw": ("CopyQM", "cqm"),
}
WRITTEN_BY_TESTS = ("td0a", "imdw", "td0w", "td0aw", "cqmw")


class Fixture:
    """One raw floppy and its images in every form, made once for the module."""
    made = None

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="brasquel-preservation-")
        self.raw_path = os.path.join(self.root, "raw.img")
        Disk.floppy(self.raw_path).fill(floppy_contents(), os.path.join(self.root, "scratch"))
        with open(self.raw_path, "rb") as f:
            self.raw = f.read()
        self.images = {}
        for kind, dsk_type in (("imd", "imd"), ("td0", "tele"), ("cqm", "copyqm")):
            path = os.path.join(self.root, "image." + kind)
            floppies.dsktrans(self.raw_path, "raw", path, dsk_type)
            with open(path, "rb") as f:
                self.images[kind] = f.read()
        self.images["td0a"] = advanced(self.images["td0"])
        self.images["imdw"] = floppies.imd(self.raw, interleave=True, maps=True)
        self.images["td0w"] = floppies.teledisk(self.raw, comment=b"une ligne\0une autre\0")
        self.images["td0aw"] = floppies.teledisk(self.raw, advanced=True)
        self.images["cqmw"] = floppies.copyqm(self.raw, comment=b"commentaire")

    @classmethod
    def get(cls):
        if shutil.which("dsktrans") is None:
            raise unittest.SkipTest("dsktrans (libdsk-utils) is not installed")
        if cls.made is None:
            cls.made = Fixture()
        return cls.made


def tearDownModule():
    if Fixture.made is not None:
        shutil.rmtree(Fixture.made.root, ignore_errors=True)


class FloppyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fixture = Fixture.get()
        cls.root, cls.raw_path, cls.raw = fixture.root, fixture.raw_path, fixture.raw
        cls.images = fixture.images

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-preservation-", dir=self.root)
        self.cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, self.cwd)

    brasquel = image_walk_test.WalkedImage.brasquel

    def put(self, path, data):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def dump(self, data):
        """disk_dump on `data`: (its output lines, the disk's bytes)."""
        self.put("dump.in", data)
        result = subprocess.run([DISK_DUMP, "dump.in", "dump.out"], capture_output=True,
                                timeout=60)
        lines = result.stdout.decode().splitlines()
        disk = b""
        if os.path.exists("dump.out"):
            with open("dump.out", "rb") as f:
                disk = f.read()
            os.remove("dump.out")
        return lines, disk



class Preservation(FloppyTest):
    def test_every_image_holds_the_raw_floppy_byte_for_byte(self):
        for kind, (name, _) in KINDS.items():
            with self.subTest(kind=kind):
                lines, disk = self.dump(self.images[kind])
                self.assertEqual(lines, ["format " + name])
                self.assertEqual(disk, self.raw)
        # libdsk reads the tests' own images as the raw floppy too.
        for kind in WRITTEN_BY_TESTS:
            with self.subTest(libdsk=kind):
                self.put("ref." + kind, self.images[kind])
                self.assertEqual(floppies.libdsk_raw("ref." + kind, KINDS[kind][1], "ref.raw"),
                                 self.raw)

    def test_each_image_is_walked_as_the_raw_floppy(self):
        self.put("d-brut/disque", self.raw)
        expected = report(floppy_report("d-brut"), detected=4)
        self.assertEqual(self.brasquel("d-brut"), (expected, 1, b""))
        alone = self.brasquel("d-brut/disque")
        for kind in KINDS:
            with self.subTest(kind=kind):
                host = "d-" + kind
                self.put(host + "/disque", self.images[kind])
                walked = report(floppy_report(host), detected=4)
                self.assertEqual(self.brasquel(host), (walked, 1, b""))
                # Named alone: walked from its root, as the raw floppy named
                # alone; and without containers, a file.
                self.assertEqual(self.brasquel(host + "/disque"),
                                 (alone[0].replace(b"d-brut", host.encode()), 1, b""))
                self.assertEqual(self.brasquel("--sans-archives", host),
                                 (report([(host, [line_ok("disque")])]), 0, b""))

    def test_every_header_typed_back_gives_its_part_again(self):
        self.put("d-brut/disque", self.raw)
        raw_out = self.brasquel("d-brut")[0]
        typed = [line[len("Répertoire : "):] for line in raw_out.decode().split("\n")
                 if line.startswith("Répertoire : d-brut/disque")]
        self.assertEqual(len(typed), 4)
        for kind in ("imd", "td0a", "cqm", "imdw"):
            host = "d-" + kind
            self.put(host + "/disque", self.images[kind])
            # The image itself, typed whole, is one file then walked (as in
            # test_each_image_is_walked_as_the_raw_floppy); inside, the raw
            # floppy's directories.
            for word in typed[1:] + [typed[1].replace("\\", "/").lower()]:
                with self.subTest(kind=kind, word=word):
                    out, status, err = self.brasquel(word)
                    self.assertEqual(err, b"")
                    self.assertEqual(self.brasquel(word.replace("d-brut", host)),
                                     (out.replace(b"d-brut", b(host)), status, b""))

    def test_an_image_in_a_zip_is_walked_as_the_raw_floppy_in_a_zip(self):
        self.put("z-brut/disque.zip", zip_of([("disque", self.raw)]))
        raw_out, status, err = self.brasquel("z-brut")
        self.assertEqual((status, err), (1, b""))
        self.assertIn(header("z-brut/disque.zip\\disque\\JEUX\\PACK.ZIP") +
                      line_detected("dedans.com"), raw_out)
        for kind in ("imd", "td0", "td0a", "cqm"):
            with self.subTest(kind=kind):
                host = "z-" + kind
                self.put(host + "/disque.zip", zip_of([("disque", self.images[kind])]))
                self.assertEqual(self.brasquel(host),
                                 (raw_out.replace(b"z-brut", b(host)), 1, b""))
                word = host + "/disque.zip\\disque\\JEUX"
                self.assertEqual(self.brasquel(word)[0],
                                 self.brasquel(word.replace(host, "z-brut"))[0]
                                 .replace(b"z-brut", b(host)))

    def test_no_removal_ever_writes_in_an_image_and_says_how_to_clean_it(self):
        for kind in ("imd", "td0a", "cqm"):
            name = KINDS[kind][0]
            host = "d-" + kind
            self.put(host + "/disque", self.images[kind])
            self.put("z-" + kind + "/disque.zip", zip_of([("disque", self.images[kind])]))
            for word, top in ((host, host + "/disque"),
                              ("z-" + kind, "z-%s/disque.zip\\disque" % kind)):
                with self.subTest(kind=kind, word=word):
                    before = snapshot(self.tmp)
                    out, status, err = self.brasquel(word, "/DEL", keys=b"oooooooo")
                    self.assertNotIn(PROMPT, out)
                    detected = [top + "\\PROG.COM", top + "\\LOIN.COM", top + "\\JEUX\\JEU.COM",
                                top + "\\JEUX\\PACK.ZIP\\dedans.com"]
                    for path in detected:
                        self.assertIn(line_detected(path.rsplit("\\", 1)[1]) + IMPOSSIBLE, out)
                    refused = [("brasquel: suppression impossible de %s : %s\n"
                                % (path, REFUSAL % name)).encode() for path in detected[:3]]
                    # The ZIP inside the floppy: an archive in a disk image, or
                    # a container in a container.
                    refused.append(("brasquel: suppression impossible de %s : %s\n" % (
                        detected[3],
                        "archive contenue dans une image de disque : elle n'est pas modifiée"
                        if word == host else
                        "membre d'un conteneur lui-même dans une archive : rien n'est modifié"))
                        .encode())
                    self.assertEqual((status, err), (1, b"".join(refused)))
                    self.assertEqual(snapshot(self.tmp), before)

    def test_dos_limits_inside_an_image_as_inside_the_raw_floppy(self):
        run("mkfs.fat", "-C", "deep.img", "1440")
        Disk("deep.img").fill(deep_tree("ÉTÉ12345"), "scratch")
        floppies.dsktrans("deep.img", "raw", "deep.imd", "imd")
        direct = part_of(self.brasquel("deep.img")[0], "deep.img")
        self.assertEqual(direct.count("chemin trop long".encode()), 9)
        os.mkdir("h")
        shutil.copy("deep.imd", "h/deep.imd")
        for word, top in (("deep.imd", "deep.imd"), ("h", "h/deep.imd")):
            with self.subTest(word=word):
                self.assertEqual(part_of(self.brasquel(word)[0], top), direct)


class Damaged(FloppyTest):
    """Images that do not hold the disk whole: told where, never read as clean."""

    def file_place(self, path):
        """(cylinder, head, ID) of the first sector of `path` on the floppy."""
        fat = Fat(self.raw_path)
        _, first, _ = fat.find(path)
        return place(self.raw, fat.cluster_at(first))

    def test_a_sector_that_the_image_does_not_hold_as_read_is_never_served(self):
        c, h, s = self.file_place("PROG.COM")
        where = "cylindre %d, tête %d, secteur %d" % (c, h, s)
        told = {UNREADABLE: "secteur illisible", DATA_ERROR: "secteur lu avec une erreur de données",
                CORRUPT: "données du secteur endommagées dans l'image"}
        cases = [("imd", UNREADABLE, floppies.imd), ("imd", DATA_ERROR, floppies.imd),
                 ("td0", UNREADABLE, floppies.teledisk), ("td0", DATA_ERROR, floppies.teledisk),
                 ("td0", CORRUPT, floppies.teledisk),
                 ("td0a", CORRUPT, lambda raw, d: floppies.teledisk(raw, d, advanced=True))]
        for kind, damage, write in cases:
            with self.subTest(kind=kind, damage=damage):
                image = write(self.raw, {(c, h, s): damage})
                lines, disk = self.dump(image)
                size = floppies.geometry(self.raw)[3]
                offset = Fat(self.raw_path).cluster_at(Fat(self.raw_path).find("PROG.COM")[1])
                self.assertEqual(lines[1:], ["illisible %d %d" % (offset, size),
                                             "dommage %s : %s" % (told[damage], where)])
                self.assertEqual(disk[:offset] + disk[offset + size:],
                                 self.raw[:offset] + self.raw[offset + size:])
                host = "d-%s-%s" % (kind, damage)
                self.put(host + "/disque", image)
                parts = floppy_report(host)
                parts[1][1][0] = line_read_error("PROG.COM")
                out, status, err = self.brasquel(host)
                self.assertEqual((out, status), (report(parts, detected=3), 1))
                # The file's read error is its line alone, as in a raw image.
                self.assertEqual(err.decode(), "brasquel: archive endommagée %s/disque : %s : %s\n"
                                 % (host, told[damage], where))

    def test_sectors_left_out_as_free_space_are_no_damage(self):
        # A DOS-allocation copy skips the free sectors: they are never
        # served, nothing is told, and the walk is the raw floppy's.
        fat = Fat(self.raw_path)
        last = (len(self.raw) - fat.data_offset) // fat.cluster_size + 1
        free = [fat.cluster_at(c) + i * 512 for c in range(2, last + 1) if fat.entry(c) == 0
                for i in range(fat.per_cluster)]
        image = floppies.teledisk(self.raw, {place(self.raw, at): LEFT_OUT for at in free},
                                  dos_allocation=True)
        ranges = []
        for at in sorted(free):
            if ranges and ranges[-1][0] + ranges[-1][1] == at:
                ranges[-1][1] += 512
            else:
                ranges.append([at, 512])
        lines, disk = self.dump(image)
        self.assertEqual(lines, ["format Teledisk"] + ["illisible %d %d" % tuple(r) for r in ranges])
        kept = bytearray(self.raw)
        for at in free:
            kept[at:at + 512] = bytes(512)
        self.assertEqual(disk, bytes(kept))
        self.put("d-omis/disque", image)
        self.assertEqual(self.brasquel("d-omis"),
                         (report(floppy_report("d-omis"), detected=4), 1, b""))

    def told(self, host, err):
        """The damage told of the image in `host`, in order."""
        prefix = "brasquel: archive endommagée %s/disque : " % host
        return [line[len(prefix):] for line in err.decode().splitlines()
                if line.startswith(prefix)]

    def test_truncated_images_are_told_and_read_as_far_as_they_go(self):
        cylinders, heads, _, _ = floppies.geometry(self.raw)
        # CopyQM cut one byte into cylinder 20's runs: the rest of the disk is
        # absent, told track by track (16 texts, the others counted).
        whole = floppies.copyqm(self.raw)
        cut = whole[:len(floppies.copyqm(self.raw, used=20)) + 1]
        cut = cut[:0x5A] + bytes([whole[0x5A]]) + cut[0x5B:]
        absent = ["piste absente de l'image : cylindre %d, tête %d" % (c, h)
                  for c in range(20, cylinders) for h in range(heads)]
        told_cqm = ["image tronquée au cylindre 20, tête 0, secteur 1"] + absent
        # Teledisk cut just after cylinder 20's first track header: that
        # track and those after it are absent from the disk that the boot
        # sector describes.
        offsets = []
        td0 = floppies.teledisk(self.raw, track_offsets=offsets)
        td0_cut = td0[:offsets[40] + 4]
        told_td0 = ["image tronquée (piste du cylindre 20, tête 0) : la suite de l'image n'est "
                    "pas lue"] + absent
        for name, image, told in (("cqm", cut, told_cqm), ("td0", td0_cut, told_td0)):
            with self.subTest(kind=name):
                host = "d-coupe-" + name
                self.put(host + "/disque", image)
                out, status, err = self.brasquel(host)
                expected = told[:16] + (["et %d autres dommages" % (len(told) - 16)]
                                        if len(told) > 16 else [])
                self.assertEqual(self.told(host, err), expected)
                # Told, the run incomplete; the files all lie before the cut
                # and the modules found make the status 1.
                self.assertEqual((out, status), (report(floppy_report(host), detected=4), 1))
        # Compressed: cut two thirds in, the stream stops wherever it is.
        host = "d-coupe-td0a"
        self.put(host + "/disque", self.images["td0aw"][:len(self.images["td0aw"]) * 2 // 3])
        out, status, err = self.brasquel(host)
        self.assertTrue(self.told(host, err)[0].startswith("image tronquée"), err)
        self.assertIn(header(host + "/disque") + line_detected("PROG.COM"), out)
        self.assertEqual(status, 1)

    def test_altered_images_are_told_and_read_whole(self):
        cqm = self.images["cqmw"]
        boot = cqm.index(b"This is not a bootable disk")
        td0 = self.images["td0w"]
        # The image ends with a repeated run (the last track's free space).
        self.assertLess(struct.unpack("<h", cqm[-3:-1])[0], -512)
        cases = [
            # A byte of a stored run changed: the tracks' CRC says so.
            (cqm[:boot] + b"t" + cqm[boot + 1:],
             "somme de contrôle des pistes incorrecte : des données de l'image sont altérées"),
            # The value of a repeated run changed: sectors of one value are
            # taken into the CRC at once, and it says so as well.
            (cqm[:-1] + bytes([cqm[-1] ^ 0xF6]),
             "somme de contrôle des pistes incorrecte : des données de l'image sont altérées"),
            (cqm[:0x20] + bytes([cqm[0x20] ^ 1]) + cqm[0x21:],
             "en-tête de l'image endommagé (sa somme ne fait pas zéro)"),
            (td0[:10] + bytes([td0[10] ^ 1]) + td0[11:],
             "en-tête de l'image endommagé (son CRC ne correspond pas)"),
        ]
        for i, (image, told) in enumerate(cases):
            with self.subTest(told=told):
                host = "d-altere-%d" % i
                self.put(host + "/disque", image)
                out, status, err = self.brasquel(host)
                self.assertEqual(self.told(host, err), [told])
                self.assertEqual((out, status), (report(floppy_report(host), detected=4), 1))

    def test_an_image_of_more_than_a_floppy_is_refused(self):
        cqm = bytearray(self.images["cqm"])
        cqm[0x5B] = 255  # 255 cylinders of 18 sectors on 2 heads
        cqm[0x84] = (cqm[0x84] - (255 - self.images["cqm"][0x5B])) & 0xFF
        self.put("d/disque", bytes(cqm))
        self.assertEqual(self.brasquel("d"),
                         (report([("d", [line_ok("disque")]), ("d/disque", [])]), 2,
                          b"brasquel: impossible d'explorer d/disque : image endommag\xc3\xa9e : "
                          b"elle d\xc3\xa9crit un disque de plus de 2,88 Mo\n"))


def le16(value):
    return struct.pack("<H", value)


def le32(value):
    return struct.pack("<I", value)


def be32(value):
    return struct.pack(">I", value)


# (told as, a minimal file of the format, a file that only looks like one)
NOT_READ = [
    ("CHD, MAME", b"MComprHD" + be32(124) + be32(5) + bytes(200),
     b"MComprHD" + be32(100) + be32(5) + bytes(200)),
    ("HFE, HxC", b"HXCPICFE" + bytes([0, 80, 2, 0]) + le16(500) + le16(300) + bytes([7, 1])
     + le16(1) + bytes(2000), b"HXCPICFE" + bytes([9, 80, 2, 0]) + bytes(2000)),
    ("HFE 3, HxC", b"HXCHFEV3" + bytes([0, 80, 2, 0]) + le16(500) + le16(300) + bytes([7, 1])
     + le16(1) + bytes(2000), b"HXCHFEV3 notes: 80 pistes\n" + bytes(2000)),
    ("86F, 86Box", b"86BF" + bytes([0x0C, 0x02]) + bytes(100), b"86BF is a text file\n"),
    ("SCP, SuperCard Pro", b"SCP" + bytes([0x19, 0x04, 5, 0, 159, 0, 0, 1, 0]) + bytes(700),
     b"SCP report: everything fine\n"),
    ("IPF, SPS", b"CAPS" + be32(12) + be32(0) + b"INFO" + bytes(100), b"CAPS LOCK is on\n"),
    ("ACE", le16(0) + le16(31) + bytes([0, 0, 0]) + b"**ACE**" + bytes(40),
     b"Hello, **ACE** of spades\n" + bytes(40)),
    ("HA", b"HA" + le16(1) + bytes([0x20]) + le32(10) + le32(10) + bytes(8) + b"A.TXT\0\0\0"
     + b"0123456789", b"HAHA, a joke file\n"),
    ("RAR 1.4", b"RE~^" + le16(7) + bytes(100), b"RE~^" + le16(60000) + bytes(100)),
    ("UltraCompressor II", b"UC2\x1a" + le32(100) + le32(100 + 0x01B2C3D4) + bytes(200),
     b"UC2\x1a" + le32(100) + le32(100) + bytes(200)),
    ("SQZ, Squeeze It", b"HLSQZ1" + bytes(100), b"HLSQZ is not a file\n"),
]


class NotRead(unittest.TestCase):
    brasquel = image_walk_test.WalkedImage.brasquel

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brasquel-nonlu-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, self.cwd)

    def test_each_format_told_by_name_and_its_look_alike_taken_for_a_file(self):
        for name, data, look_alike in NOT_READ:
            with self.subTest(format=name):
                shutil.rmtree(os.path.join(self.tmp, "d"), ignore_errors=True)
                os.mkdir(os.path.join(self.tmp, "d"))
                with open(os.path.join(self.tmp, "d", "x"), "wb") as f:
                    f.write(data)
                self.assertEqual(self.brasquel("d"), (
                    report([("d", [line_ok("x")]), ("d/x", [])]), 2,
                    ("brasquel: impossible d'explorer d/x : format non lu (%s)\n"
                     % name).encode()))
                with open(os.path.join(self.tmp, "d", "x"), "wb") as f:
                    f.write(look_alike)
                self.assertEqual(self.brasquel("d"), (report([("d", [line_ok("x")])]), 0, b""))


if __name__ == "__main__":
    unittest.main()
