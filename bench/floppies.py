"""floppies.py: makes the collection of floppy preservation images, times
each way of scanning it, and writes the "Floppy preservation images" section
of bench/RESULTS.md."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import floppies  # noqa: E402
from floppy_collection import ENV, fill_floppy, timed  # noqa: E402
from preservation_test import advanced  # noqa: E402
from results import cpu_model, replace_section  # noqa: E402

brasquel, floor, work = (os.path.abspath(a) for a in sys.argv[1:4])
IMAGES = 200
# format: (file extension, libdsk type, what it is)
FORMATS = {"imd": ("imd", "imd", "IMD (dsktrans)"),
           "td0": ("td0", "tele", "Teledisk, normal compression (dsktrans)"),
           "td0a": ("td0", "tele", "Teledisk, advanced compression (the tests' writer)"),
           "cqm": ("cqm", "copyqm", "CopyQM (dsktrans)")}


def make_collection():
    """20 to 80 files an image, a third in a subdirectory, 1 % test modules;
    each floppy in every format."""
    done = os.path.join(work, "done")
    if os.path.exists(done):
        with open(done) as f:
            return int(f.read())
    shutil.rmtree(work, ignore_errors=True)
    for kind in FORMATS:
        os.makedirs(os.path.join(work, kind))
    rng = random.Random(25)
    modules = 0
    with tempfile.TemporaryDirectory() as staging:
        raw = os.path.join(staging, "raw.img")
        for i in range(IMAGES):
            if os.path.exists(raw):
                os.remove(raw)
            # Text-like bytes, as most of a floppy holds: they compress.
            modules += fill_floppy(raw, rng, lambda rng: bytes(
                rng.choice(b"etaoinshrdlu ,.\r\n") for _ in range(rng.randint(100, 12000))))
            for kind, (extension, dsk_type, _) in FORMATS.items():
                target = os.path.join(work, kind, "d%04d.%s" % (i, extension))
                if kind == "td0a":
                    with open(os.path.join(work, "td0", "d%04d.td0" % i), "rb") as f:
                        normal = f.read()
                    with open(target, "wb") as f:
                        f.write(advanced(normal))
                else:
                    floppies.dsktrans(raw, "raw", target, dsk_type)
    with open(done, "w") as f:
        f.write(str(modules))
    return modules


def peak_kib(*words):
    """The largest resident size of brasquel over the images (KiB)."""
    largest = 0
    with tempfile.NamedTemporaryFile() as rss:
        for image in words:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, brasquel, image],
                           capture_output=True)
            with open(rss.name) as f:
                largest = max(largest, int(f.read().split()[-1]))
    return largest


def raw_collection():
    """The same floppies as raw images (made from the IMD ones, once)."""
    directory = os.path.join(work, "raw")
    if not os.path.isdir(directory):
        os.makedirs(directory + ".part", exist_ok=True)
        for name in sorted(os.listdir(os.path.join(work, "imd"))):
            floppies.dsktrans(os.path.join(work, "imd", name), "imd",
                              os.path.join(directory + ".part", name[:-4] + ".img"), "raw")
        os.rename(directory + ".part", directory)
    return sorted(os.path.join(directory, f) for f in os.listdir(directory))


ROUNDS = 7  # timed rounds of brasquel and the floor, one after the other, after a warm-up

modules = make_collection()
raws = raw_collection()
for _ in range(2):
    raw_seconds, raw_out = timed('b=$1; shift; for f; do "$b" "$f"; done; true', brasquel, *raws)
assert raw_out.count(b"FICHIER CONTAMINE !") == modules
rows = []
for kind, (_, dsk_type, label) in FORMATS.items():
    directory = os.path.join(work, kind)
    images = sorted(os.path.join(directory, f) for f in os.listdir(directory))
    sizes = sum(os.path.getsize(image) for image in images)
    results = {}
    runs = {"brasquel": [], "floor": []}
    for round in range(ROUNDS + 1):  # the first round warms the page cache
        brasquel_run = timed('b=$1; shift; for f; do "$b" "$f"; done; true', brasquel, *images)
        floor_run = timed('b=$1; shift; for f; do "$b" "$f"; done', floor, *images)
        if round > 0:
            runs["brasquel"].append(brasquel_run)
            runs["floor"].append(floor_run)
    for way, timed_runs in runs.items():  # the median round of each
        results[way] = sorted(timed_runs, key=lambda run: run[0])[ROUNDS // 2]
    found = results["brasquel"][1].count(b"FICHIER CONTAMINE !")
    floor_modules = sum(int(line.rsplit(b" ", 1)[1]) for line in results["floor"][1].splitlines())
    assert found == modules == floor_modules, (kind, found, modules, floor_modules)
    raw = os.path.join(work, "raw-" + kind + ".img")
    results["dsktrans"] = timed(
        'b=$1; r=$2; t=$3; shift 3; for f; do rm -f "$r"; dsktrans -itype "$t" -otype raw "$f" "$r" '
        '>/dev/null 2>&1; "$b" "$r" || true; done; rm -f "$r"', brasquel, raw, dsk_type, *images)
    assert results["dsktrans"][1].count(b"FICHIER CONTAMINE !") == modules, kind
    rows.append((label, sizes, {name: value[0] for name, value in results.items()},
                 peak_kib(*images[:40])))

cpu = cpu_model()
section = ["## Floppy preservation images", "",
           "`bench/floppies.sh`: %d floppies of 1.44 MB (FAT12, 20 to 80 files each, a third "
           "in a subdirectory, %d test modules in all), each as an IMD, a Teledisk image with "
           "normal and with advanced compression, and a CopyQM image. Each way is a shell loop "
           "that starts one process per image (brasquel and the floor: the median of %d "
           "rounds, one after the other, after a round that warms the page cache; dsktrans: "
           "one round); brasquel, the floor and brasquel after "
           "dsktrans find all %d modules in every format. Warm page cache, %s." % (
               IMAGES, modules, ROUNDS, modules, cpu), "",
           "| format | collection | brasquel | dsktrans to raw, then brasquel | floor | "
           "brasquel vs dsktrans | brasquel vs floor | brasquel's peak resident |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
for label, sizes, seconds, kib in rows:
    section.append("| %s | %.1f MB | %.2f s | %.2f s | %.2f s | %.1f× faster | %.2f× the time | %d KiB |" % (
        label, sizes / 1e6, seconds["brasquel"], seconds["dsktrans"], seconds["floor"],
        seconds["dsktrans"] / seconds["brasquel"], seconds["brasquel"] / seconds["floor"], kib))
section += ["", "For comparison, brasquel on the same 200 floppies as raw images takes %.2f s "
            "(%.2f ms an image): most of each run is the process itself." % (
                raw_seconds, 1000 * raw_seconds / IMAGES), "",
            "The floor (`bench/floppy_floor.cpp`) reads each image file, finds the sectors "
            "that the walk needs (boot sector, FAT, directories, each file's first 32 bytes and "
            "the block they point at) and decodes only those, a sequential format (Teledisk's "
            "advanced compression, CopyQM's runs) only as far as the last of them; it trusts "
            "the images and checks nothing. brasquel reads an image only as far as the boot "
            "sector's track to recognise the disk, then reads it whole once, checking every "
            "record (Teledisk's header and sector CRCs, CopyQM's CRC of the tracks), so that "
            "damage anywhere in it is told at the image's top and no altered sector is ever "
            "served: that pass, and a larger program's start (the raw images' row), are its "
            "difference with the floor.", "",
            "| target | met | measured |", "|---|---|---|"]
for label, _, seconds, _ in rows:
    ratio = seconds["brasquel"] / seconds["floor"]
    section.append("| within 1.5× of the floor, %s | %s | %.2f× |" % (
        label.split(" (")[0], "yes" if ratio <= 1.5 else "no", ratio))
faster = min(seconds["dsktrans"] / seconds["brasquel"] for _, _, seconds, _ in rows)
section += ["| at least 10× faster than dsktrans-then-scan, every format | %s | %.1f× at the "
            "least |" % ("yes" if faster >= 10 else "no", faster), ""]
replace_section("## Floppy preservation images", section)
print("\n".join(section))
