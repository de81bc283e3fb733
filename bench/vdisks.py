"""vdisks.py: makes the virtual disk collection (once), times each way of
scanning it, and writes the "Virtual hard disks" section of bench/RESULTS.md.

    python3 bench/vdisks.py BRASQUEL FLOOR WORK

The collection: 50 raw hard disks of 100 MB to 2 GB (sparse files), each
one FAT32 partition holding 200 files in four directories, 1 % of them test
modules, each converted by qemu-img to every format whose file holds only
what is allocated (a fixed VHD or a flat VMDK is the raw disk, which the
disk image bench measures), and each image also stored alone in a ZIP."""
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import module  # noqa: E402
from results import cpu_model, replace_section  # noqa: E402

brasquel, floor, work = (os.path.abspath(a) for a in sys.argv[1:4])
DISKS, FILES = 50, 200
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")
START = 2048  # the partition's first sector
FORMATS = [("VHD, dynamic", "vhd", ["vpc", "-o", "subformat=dynamic"]),
           ("VHDX", "vhdx", ["vhdx"]),
           ("VMDK, sparse", "vmdk", ["vmdk", "-o", "subformat=monolithicSparse"]),
           ("VMDK, stream-optimised", "stream.vmdk", ["vmdk", "-o", "subformat=streamOptimized"]),
           ("qcow", "qcow", ["qcow"]),
           ("qcow2", "qcow2", ["qcow2"]),
           ("qcow2, compressed", "c.qcow2", ["qcow2", "-c"]),
           ("VDI", "vdi", ["vdi"])]


def run(*words, **options):
    return subprocess.run(words, check=True, capture_output=True, env=ENV, **options)


def make_collection():
    """The raw disks, their images and the ZIPs; the count of modules."""
    done = os.path.join(work, "done")
    if os.path.exists(done):
        with open(done) as f:
            return int(f.read())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "raw"))
    rng = random.Random(25)
    modules = 0
    for i in range(DISKS):
        megabytes = 100 + i * (2048 - 100) // (DISKS - 1)
        raw = os.path.join(work, "raw", "d%02d.img" % i)
        with open(raw, "wb") as f:
            f.truncate(megabytes << 20)
        sectors = (megabytes << 20) // 512 - START
        run("sfdisk", "-q", raw, input=b"label: dos\nstart=%d, size=%d, type=c\n" % (START, sectors))
        # FAT32 wants 65,525 clusters at least: clusters of up to 4 KiB.
        per_cluster = 8
        while per_cluster > 1 and sectors // per_cluster < 70000:
            per_cluster //= 2
        run("mkfs.fat", "-F", "32", "-s", str(per_cluster), "--offset", str(START), raw,
            str(sectors // 2))
        staging = os.path.join(work, "staging")
        shutil.rmtree(staging, ignore_errors=True)
        for directory in ("", "JEUX", "DOCS", "UTIL"):
            os.makedirs(os.path.join(staging, directory), exist_ok=True)
        for n in range(FILES):
            where = rng.choice(["", "JEUX", "DOCS", "UTIL"])
            name = "F%03d.%s" % (n, rng.choice(["COM", "EXE", "TXT", "DAT"]))
            if rng.random() < 0.01:
                data = module(0x0104 + rng.randint(0, 8000) * 4, 40000)
                modules += 1
            else:
                data = rng.randbytes(int(100 * 640 ** rng.random()))
            with open(os.path.join(staging, where, name), "wb") as f:
                f.write(data)
        run("mcopy", "-s", "-i", "%s@@%d" % (raw, START * 512),
            *[os.path.join(staging, e) for e in sorted(os.listdir(staging))], "::")
        shutil.rmtree(staging)
        for _, extension, words in FORMATS:
            images = os.path.join(work, extension, "images")
            zips = os.path.join(work, extension, "zips")
            os.makedirs(images, exist_ok=True)
            os.makedirs(zips, exist_ok=True)
            image = os.path.join(images, "d%02d.%s" % (i, extension))
            run("qemu-img", "convert", "-f", "raw", "-O", *words, raw, image)
            run("zip", "-q", "-0", "-j", os.path.join(zips, "d%02d.zip" % i), image)
    with open(done, "w") as f:
        f.write(str(modules))
    return modules


def timed(script, *words, rounds=3):
    """The best of `rounds` runs of a shell script, after a warm-up run; its output."""
    best, out = None, b""
    for _ in range(rounds + 1):
        start = time.perf_counter()
        out = subprocess.run(["sh", "-c", script, "sh", *words], capture_output=True, env=ENV,
                             check=True).stdout
        spent = time.perf_counter() - start
        best = spent if best is None or spent < best else best
    return best, out


def peak_kib(*words):
    """The least of 9 runs' peak RSS: what a run needs, one run's peak
    varying by 300 KiB or so above it."""
    peaks = []
    for _ in range(9):
        out = subprocess.run(["/usr/bin/time", "-f", "%M", *words], capture_output=True, env=ENV)
        peaks.append(int(out.stderr.split()[-1]))
    return min(peaks)


def instructions(*words):
    """Instructions executed in all, and by the disk layouts' own code
    (src/containers/ but for its walk, FAT and ZIP readers), by callgrind."""
    out = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, *words],
                   capture_output=True, env=ENV)
    listing = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", out],
                             capture_output=True,
                             text=True).stdout
    os.remove(out)
    total = layouts = 0
    for line in listing.splitlines():
        fields = line.split()
        if not fields or not fields[0].replace(",", "").isdigit():
            continue
        count = int(fields[0].replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = count
        elif any(part in line for part in ("containers/vhd/", "containers/vhdx/", "containers/vmdk/",
                                           "containers/qcow/", "containers/vdi/",
                                           "containers/virtual_disk", "containers/libyal/",
                                           "libvhdi", "libvmdk", "libqcow", "brasquel_v", "brasquel_q")):
            layouts += count
    return total, layouts


modules = make_collection()
cpu = cpu_model()
rows = []
worst = {"convert": None, "compressed": None, "floor": 0, "flat": 0}
COMPRESSED = ("VMDK, stream-optimised", "qcow2, compressed")
for title, extension, _ in FORMATS:
    images = sorted(os.path.join(work, extension, "images", f)
                    for f in os.listdir(os.path.join(work, extension, "images")))
    zips = os.path.join(work, extension, "zips")
    archives = sorted(os.path.join(zips, f) for f in os.listdir(zips))
    scan, out = timed('"$1" "$2" || true', brasquel, zips, rounds=10)
    found = out.count(b"FICHIER CONTAMINE !")
    least, out = timed('b=$1; shift; "$b" "$@"', floor, *archives, rounds=10)
    counts = [line.split() for line in out.splitlines()]
    floor_found = sum(int(detected) for _, detected in counts)
    files = sum(int(count) for count, _ in counts)
    # Convert each image to a raw disk, then scan that: one round, the
    # page cache warm from the runs above.
    raw = os.path.join(work, "converted.img")
    converted, out = timed('b=$1; r=$2; shift 2; for f; do qemu-img convert -O raw "$f" "$r"; '
                           '"$b" "$r" || true; rm -f "$r"; done', brasquel, raw, *images, rounds=1)
    convert_found = out.count(b"FICHIER CONTAMINE !")
    assert found == floor_found == convert_found == modules, (title, found, floor_found,
                                                               convert_found, modules)
    small = peak_kib(brasquel, os.path.join(zips, "d00.zip"))
    middle = peak_kib(brasquel, os.path.join(zips, "d%02d.zip" % (DISKS // 2)))
    large = peak_kib(brasquel, os.path.join(zips, "d%02d.zip" % (DISKS - 1)))
    whole = peak_kib(brasquel, zips)
    rows.append("| %s | %.3f s | %.3f s (%.2f×) | %.1f s (%.1f× faster) | %d / %d / %d / %d |" % (
        title, scan, least, scan / least, converted, converted / scan, small, middle, large,
        whole))
    which = "compressed" if title in COMPRESSED else "convert"
    worst[which] = min(worst[which] or 1e9, converted / scan)
    worst["floor"] = max(worst["floor"], scan / least)
    worst["flat"] = max(worst["flat"], large - middle)

vhd_zips = os.path.join(work, "vhd", "zips")
spent = instructions(brasquel, vhd_zips)
least = instructions(floor, *sorted(os.path.join(vhd_zips, f) for f in os.listdir(vhd_zips)))
size = subprocess.run(["du", "-sh", "--apparent-size", os.path.join(work, "raw")],
                      capture_output=True, text=True).stdout.split()[0]
used = subprocess.run(["du", "-sh", work], capture_output=True, text=True).stdout.split()[0]
section = ["## Virtual hard disks", "",
           "`bench/vdisks.sh`: %d raw hard disks of 100 MB to 2 GB (%s of disks, sparse), one "
           "FAT32 partition each (clusters of 1 to 4 KiB) holding %d files in four directories (100 "
           "bytes to 64 KB, log-uniform), %d of them test modules; each converted by qemu-img "
           "to the formats below and stored alone in a ZIP (%s on the host's disk for the "
           "whole collection). Warm page cache, %s; best of 10 runs after a warm-up, one "
           "run of converting." % (DISKS, size, FILES, modules, used, cpu), "",
           "| format | brasquel, the 50 ZIPs | floor, the 50 ZIPs | qemu-img convert to "
           "raw, then brasquel, each image | peak RSS KiB: 100 MB / %d MB / 2 GB disk / all 50 |"
           % (100 + (DISKS // 2) * (2048 - 100) // (DISKS - 1)),
           "|---|---:|---:|---:|---:|"] + rows
section += ["",
            "- brasquel: `brasquel ZIPS`, the folder of the format's 50 ZIPs (each disk read "
            "through its stored member, its partition walked as a drive).",
            "- floor: `bench/vdisk_floor.cpp`, one run over the 50 ZIPs: each disk opened "
            "as brasquel opens it (the ZIP through the same reader, the disk through the "
            "same layouts, readers and libraries), then read only where finding the "
            "modules must read (the partition table, the boot sector, the FAT sectors of "
            "the chains followed, every directory cluster, each file's first 32 bytes and "
            "the 32 at the address they name); no checks, no report.",
            "- convert then scan: for each image `qemu-img convert -O raw`, `brasquel RAW`, "
            "`rm RAW`.",
            "- Every way finds the collection's %d modules in every format, and the floor "
            "counts %d files an image on average." % (modules, files // DISKS),
            "- Peak RSS: the least of 9 runs (one run's varies by 300 KiB or so above it).",
            "- Where the time goes (callgrind, the 50 dynamic VHDs): brasquel executes %.1fM "
            "instructions, %.1fM of them in the disk layouts' code (the VHD reader, its table "
            "blocks, the byte sources); the floor %.1fM, %.1fM in the same code. What brasquel "
            "does beyond the floor is its walk and report, a few thousand instructions a "
            "file (paths, levels, names, columns), the same for a disk in any container; on "
            "the compressed formats the time is zlib's, decompressing each cluster that "
            "holds a file's first bytes, the floor's as brasquel's." % (
                spent[0] / 1e6, spent[1] / 1e6, least[0] / 1e6, least[1] / 1e6), "",
            "| target | met | measured |", "|---|---|---|",
            "| at least 10× faster than convert-then-scan, the six formats whose clusters "
            "are stored as they are | %s | %.1f× at the least |" % (
                "yes" if worst["convert"] >= 10 else "no", worst["convert"]),
            "| the same, the two whose clusters are compressed | %s | %.1f× at the least |" % (
                "yes" if worst["compressed"] >= 10 else "no", worst["compressed"]),
            "| within 1.5× of the floor | %s | %.2f× at the most |" % (
                "yes" if worst["floor"] <= 1.5 else "no", worst["floor"]),
            "| memory flat: the 2 GB disk's peak RSS no more than the %d MB disk's and "
            "128 KiB | %s | %+d KiB at the most |" % (
                100 + (DISKS // 2) * (2048 - 100) // (DISKS - 1),
                "yes" if worst["flat"] <= 128 else "no", worst["flat"]), ""]
replace_section("## Virtual hard disks", section)
print("\n".join(section))
