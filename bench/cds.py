"""cds.py: makes the raw CD collection, times each way of scanning it, and
writes the "Raw CD images" section of bench/RESULTS.md."""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import cd_images  # noqa: E402
from harness import module  # noqa: E402
from results import cpu_model, replace_section  # noqa: E402

brasquel, floor, work = (os.path.abspath(a) for a in sys.argv[1:4])
IMAGES = 50
KINDS = ("MODE1", "MODE2", "MIXTE")  # MODE1/2352; MODE2/2352; MODE1 then two audio tracks


def cue(name, kind, data_sectors):
    """The CUE sheet bchunk reads beside each BIN."""
    mode = "MODE2/2352" if kind == "MODE2" else "MODE1/2352"
    lines = ['FILE "%s" BINARY' % name, "  TRACK 01 %s" % mode, "    INDEX 01 00:00:00"]
    if kind == "MIXTE":
        for track, start in ((2, data_sectors), (3, data_sectors + AUDIO_SECTORS)):
            frames = start
            lines += ["  TRACK %02d AUDIO" % track,
                      "    INDEX 01 %02d:%02d:%02d" % (frames // 4500, frames // 75 % 60, frames % 75)]
    return "\n".join(lines) + "\n"


AUDIO_SECTORS = 450  # six seconds a track


def make_collection():
    """Each image an xorriso ISO (Joliet and Rock Ridge) of 100 to 300 files
    in a few folders, of 5 bytes to 400 KiB (log-uniform), 1 % test
    modules, written as raw sectors with a CUE sheet."""
    done = os.path.join(work, "done")
    if os.path.exists(done):
        with open(done) as f:
            return [int(v) for v in f.read().split()]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(25)
    modules = files = 0
    for i in range(IMAGES):
        kind = KINDS[i % 3]
        with tempfile.TemporaryDirectory() as stage:
            for n in range(rng.randint(100, 300)):
                folder = os.path.join(stage, "D%d" % rng.randint(0, 5))
                os.makedirs(folder, exist_ok=True)
                size = int(math.exp(rng.uniform(math.log(5), math.log(400 * 1024))))
                if rng.random() < 0.01:
                    data = module(0x0104 + rng.randint(0, 2000) * 4, 9000 + size)
                    modules += 1
                else:
                    data = rng.randbytes(size)
                with open(os.path.join(folder, "F%04d.%s" % (n, rng.choice(["COM", "EXE", "DAT"]))),
                          "wb") as f:
                    f.write(data)
                files += 1
            iso = os.path.join(stage, "cd.iso")
            subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-o", iso, "."],
                           cwd=stage, check=True, capture_output=True)
            with open(iso, "rb") as f:
                data = f.read()
        raw = cd_images.raw(data, 2 if kind == "MODE2" else 1)
        if kind == "MIXTE":
            raw += cd_images.audio(AUDIO_SECTORS, seed=i) + cd_images.audio(AUDIO_SECTORS, seed=i + 1)
        name = "cd%02d.bin" % i
        with open(os.path.join(work, name), "wb") as f:
            f.write(raw)
        with open(os.path.join(work, "cd%02d.cue" % i), "w") as f:
            f.write(cue(name, kind, len(data) // 2048))
    with open(done, "w") as f:
        f.write("%d %d" % (files, modules))
    return [files, modules]


def timed(script, *words):
    start = time.perf_counter()
    out = subprocess.run(["sh", "-c", script, "sh", *words], capture_output=True,
                         check=True).stdout
    return time.perf_counter() - start, out


def peak_kib(*command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True)
    return int(result.stderr.split()[-1])


files, modules = make_collection()
images = sorted(os.path.join(work, f) for f in os.listdir(work) if f.endswith(".bin"))
total_bytes = sum(os.path.getsize(f) for f in images)
results = {}
converted = os.path.join(work, "..", "cds-iso")
empty = tempfile.mkdtemp(dir=os.path.dirname(work))
# The first round warms the page cache; the quick ones are timed 10 times,
# the median kept.
for label, script, words in (("brasquel", '"$1" "$2" || true', (brasquel, work)),
                             ("floor", '"$@"', (floor, *images)),
                             ("start", '"$1" "$2"', (brasquel, empty))):
    runs = [timed(script, *words) for _ in range(11)][1:]
    runs.sort(key=lambda run: run[0])
    results[label] = runs[len(runs) // 2]
os.rmdir(empty)
for _ in range(2):
    results["bchunk"] = timed(
        'b=$1; c=$2; shift 2; for f; do rm -rf "$c"; mkdir "$c"; '
        'bchunk "$f" "${f%.bin}.cue" "$c/piste" >/dev/null; "$b" "$c" || true; done; rm -rf "$c"',
        brasquel, converted, *images)
found = results["brasquel"][1].count(b"FICHIER CONTAMINE !")
floor_files, floor_modules = (int(v) for v in results["floor"][1].split())
converted_found = results["bchunk"][1].count(b"FICHIER CONTAMINE !")
checked = int(results["brasquel"][1].split("Nombre de fichiers contrôlés :".encode())[1].split()[0])
assert found == modules == floor_modules == converted_found, (found, modules, floor_modules,
                                                               converted_found)
assert floor_files == files and checked == files + len(os.listdir(work)), (floor_files, files, checked)

# Memory: the whole collection against a tenth of it.
tenth = tempfile.mkdtemp(dir=os.path.dirname(work))
for image in images[:IMAGES // 10]:
    os.link(image, os.path.join(tenth, os.path.basename(image)))
rss_whole = peak_kib(brasquel, work)
rss_tenth = peak_kib(brasquel, tenth)
shutil.rmtree(tenth)

seconds = {name: value[0] for name, value in results.items()}
rows = [("brasquel on the folder of BIN files", seconds["brasquel"]),
        ("brasquel on an empty folder (its start and end alone)", seconds["start"]),
        ("floor (descriptor, directories, the probe's bytes; raw sectors), one run", seconds["floor"]),
        ("bchunk to ISO (and the audio tracks to CDR), then brasquel on that, per image",
         seconds["bchunk"])]
cpu = cpu_model()
section = ["## Raw CD images", "",
           "`bench/cds.sh`: %d raw CD images (BIN with a CUE sheet: %d MODE1/2352, %d MODE2/2352 "
           "form 1, %d mixed mode with a MODE1 data track and two audio tracks of %d sectors), "
           "%.0f MB in all, written by the tests' raw-sector writer from xorriso images (Joliet and "
           "Rock Ridge) of 100 to 300 files of 5 bytes to 400 KiB in six folders; %d files, %d test "
           "modules. brasquel finds all %d, as the floor does and as brasquel does on bchunk's "
           "ISO copies, and checks every file the floor probes. Warm page cache, %s."
           % (IMAGES, len(range(0, IMAGES, 3)), len(range(1, IMAGES, 3)), len(range(2, IMAGES, 3)),
              AUDIO_SECTORS, total_bytes / 1e6, files, modules, modules, cpu),
           "", "| way | seconds | brasquel is |", "|---|---:|---:|"]
for name, value in rows:
    ratio = value / seconds["brasquel"]
    section.append("| %s | %.3f | %s |" % (
        name, value, "—" if value in (seconds["brasquel"], seconds["start"]) else "%.2f× faster" % ratio
        if ratio >= 1 else "%.2f× the time" % (1 / ratio)))
section += ["", "brasquel and the floor: the median of 10 runs after one that warms the cache; "
            "bchunk's loop: one run after one. Peak RSS of brasquel: %d KiB on the %d images, "
            "%d KiB on %d of them." % (rss_whole, IMAGES, rss_tenth, IMAGES // 10), "",
            "Against the floor, brasquel reads the same sectors, each through the byte source "
            "of its raw layout (a read of a few bytes goes straight to the file: the probe's "
            "32-byte reads cost one pread each, as in the floor); what it does more is start "
            "(the empty folder's row), check every record, recognise each image twice (the "
            "layout, then the disc it holds: a few 16-byte reads an image), and write its "
            "report, a line a file: %.1f µs a file once started, where the floor's %.1f µs "
            "do no more than its reads." % (1e6 * (seconds["brasquel"] - seconds["start"]) / files,
                                           1e6 * seconds["floor"] / files),
            "", "| target | met | measured |", "|---|---|---|",
            "| at least 10× faster than convert-then-scan | %s | %.1f× |"
            % ("yes" if seconds["bchunk"] >= 10 * seconds["brasquel"] else "no",
               seconds["bchunk"] / seconds["brasquel"]),
            "| within 1.5× of the floor | %s | %.2f× |"
            % ("yes" if seconds["brasquel"] <= 1.5 * seconds["floor"] else "no",
               seconds["brasquel"] / seconds["floor"]),
            "| memory flat | %s | %d KiB / %d KiB |"
            % ("yes" if rss_whole <= rss_tenth * 1.25 else "no", rss_whole, rss_tenth), ""]
replace_section("## Raw CD images", section)
print("\n".join(section))
