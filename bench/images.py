"""images.py: makes the image collection, times each way of scanning it, and
writes the "Disk images" section of bench/RESULTS.md."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from floppy_collection import ENV, fill_floppy, timed  # noqa: E402
from results import cpu_model, replace_section  # noqa: E402

brasquel, floor, work, com = (os.path.abspath(a) for a in sys.argv[1:5])
IMAGES, SAMPLE = 1000, 20


def make_collection():
    """20 to 80 files an image, a third in a subdirectory, 1 % test modules."""
    done = os.path.join(work, "done")
    if os.path.exists(done):
        with open(done) as f:
            return int(f.read())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(12)
    modules = 0
    for i in range(IMAGES):
        modules += fill_floppy(os.path.join(work, "d%04d.img" % i), rng,
                               lambda rng: rng.randbytes(rng.randint(100, 20000)))
    with open(done, "w") as f:
        f.write(str(modules))
    return modules


modules = make_collection()
images = sorted(os.path.join(work, f) for f in os.listdir(work) if f.endswith(".img"))
files = 0
results = {}
for _ in range(2):  # the first round warms the page cache
    results["brasquel"] = timed('b=$1; shift; for f; do "$b" "$f"; done; true', brasquel, *images)
    results["floor"] = timed('b=$1; shift; for f; do "$b" "$f"; done', floor, *images)
found = results["brasquel"][1].count(b"FICHIER CONTAMINE !")
files = sum(int(line.rsplit(b" ", 1)[1]) for line in results["floor"][1].splitlines())
checked = sum(int(line.split(b":")[1].split()[0]) for line in results["brasquel"][1].splitlines()
              if line.startswith("Nombre de fichiers contrôlés".encode()))
assert found == modules and checked == files, (found, modules, checked, files)

copy = os.path.join(work, "..", "copie")
results["mcopy"] = timed(
    'b=$1; c=$2; shift 2; for f; do rm -rf "$c"; mkdir "$c"; mcopy -s -i "$f" "::*" "$c"; '
    '"$b" "$c" || true; done; rm -rf "$c"', brasquel, copy, *images)
assert results["mcopy"][1].count(b"FICHIER CONTAMINE !") == modules

drive_c = tempfile.mkdtemp()
shutil.copy(com, os.path.join(drive_c, "BRASQUEL.COM"))
sample = images[::IMAGES // SAMPLE][:SAMPLE]
start = time.perf_counter()
for image in sample:
    subprocess.run(["dosbox", "-c", "mount c " + drive_c, "-c", "imgmount a %s -t floppy" % image,
                    "-c", "c:", "-c", "BRASQUEL.COM A: > OUT.TXT", "-c", "exit"],
                   env=dict(ENV, HOME=drive_c), capture_output=True, timeout=120, check=True)
dosbox_each = (time.perf_counter() - start) / len(sample)
shutil.rmtree(drive_c)

seconds = {name: value[0] for name, value in results.items()}
seconds["dosbox"] = dosbox_each * IMAGES
rows = [("brasquel IMAGE, one run per image", seconds["brasquel"]),
        ("floor (boot sector, FATs, directories), one run per image", seconds["floor"]),
        ("mcopy -s, then brasquel on the copy, per image", seconds["mcopy"]),
        ("BRASQUEL.COM in DOSBox, per image (%d timed, times %d)" % (SAMPLE, IMAGES // SAMPLE),
         seconds["dosbox"])]
cpu = cpu_model()
section = ["## Disk images", "",
           "`bench/images.sh`: %d floppy images of 1.44 MB (FAT12), %d files in all "
           "(20 to 80 an image, a third in a subdirectory), %d test modules. brasquel "
           "finds all %d, on the images as on their mcopy copies, and counts the files "
           "that the floor counts. Warm page cache, %s." % (IMAGES, files, modules, modules, cpu),
           "", "| way | total | per image | brasquel is |", "|---|---:|---:|---:|"]
for name, value in rows:
    ratio = value / seconds["brasquel"]
    section.append("| %s | %.2f s | %.2f ms | %s |" % (
        name, value, 1000 * value / IMAGES,
        "—" if value == seconds["brasquel"] else "%.2f× faster" % ratio if ratio >= 1
        else "%.2f× the time" % (1 / ratio)))
section += ["", "Each way is a shell loop that starts one process per image, as a user "
            "would run it; DOSBox is timed on %d images and multiplied out." % SAMPLE, ""]

replace_section("## Disk images", section)
print("\n".join(section))
