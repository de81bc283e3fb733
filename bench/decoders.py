"""decoders.py: the decoder bench: each hand-written decoder against the
reference unpacker of its format on the same members, on one core, and the
scan of 300 ZIPs against extracting them with unzip and scanning the copy;
writes the "Decoders" section of RESULTS.md.

Usage: decoders.py BRASQUEL DECODE_MEMBERS WORK_DIR [BEFORE_BRASQUEL BEFORE_DECODE_MEMBERS]
(the last two, the same programs built from an earlier commit, add its
figures beside today's; BENCH_CORE=N chooses the core, else the last one
this process may run on.)
"""
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile

from results import cpu_model, replace_section

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "## Decoders"
ROUNDS, RUNS = 3, 5
REFERENCE = {"zip": ("unzip -t", ["unzip", "-tqq"]), "arj": ("arj t", ["arj", "t"]),
             "arc": ("arc t", ["arc", "t"]), "zoo": ("lsar -t", ["lsar", "-t"])}
METHODS = {"shrink": "ZIP Shrink (1)", "reduce1": "ZIP Reduce, factor 1 (2)",
           "reduce2": "ZIP Reduce, factor 2 (3)", "reduce3": "ZIP Reduce, factor 3 (4)",
           "reduce4": "ZIP Reduce, factor 4 (5)", "implode4k2": "ZIP Implode, 4 KiB, 2 trees (6)",
           "implode8k2": "ZIP Implode, 8 KiB, 2 trees (6)",
           "implode4k3": "ZIP Implode, 4 KiB, 3 trees (6)",
           "implode8k3": "ZIP Implode, 8 KiB, 3 trees (6)", "deflate": "ZIP Deflate (8, zlib)",
           "arj-m1": "ARJ method 1", "arj-m2": "ARJ method 2", "arj-m3": "ARJ method 3",
           "arj-m4": "ARJ method 4", "arc-crunch": "ARC crunched (8) and squeezed (4)",
           "arc-squash": "ARC squashed (9) and squeezed (4)", "zoo-lzw": "ZOO LZW (1)"}


def core():
    return os.environ.get("BENCH_CORE") or str(max(os.sched_getaffinity(0)))


def pinned(command):
    return ["taskset", "-c", core()] + command


def reference_reads(kind, archive):
    """1 when the reference unpacker tests the archive clean: otherwise its
    time is no measure (Debian's unzip has no Reduce, for one)."""
    result = subprocess.run(REFERENCE[kind][1] + [archive], capture_output=True)
    out = result.stdout + result.stderr
    if kind == "zoo":
        return result.returncode == 0 and b" 0 failed" in out
    if kind == "arc":
        return result.returncode == 0 and b"fails" not in out
    return result.returncode == 0


def hyperfine(commands, runs, work, warmup=2):
    """Each command's times, `runs` of each, in ROUNDS rounds whose order
    turns, so that a slow spell of the shared machine falls on all."""
    times = {name: [] for name in commands}
    names = list(commands)
    for turn in range(ROUNDS):
        order = names[turn % len(names):] + names[:turn % len(names)]
        with tempfile.NamedTemporaryFile(suffix=".json", dir=work) as export:
            arguments = ["hyperfine", "-N", "-i", "--warmup", str(warmup), "--runs", str(runs),
                         "--export-json", export.name, "--style", "none"]
            for name in order:
                arguments += ["-n", name, " ".join(commands[name])]
            subprocess.run(arguments, check=True, capture_output=True)
            with open(export.name) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]] += result["times"]
    return times


def instructions(command):
    """Instructions executed, by callgrind: the same on a busy machine."""
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] +
                            command, capture_output=True)
    found = re.search(rb"Collected : (\d+)", result.stderr)
    return int(found.group(1)) if found else None


def summary(values):
    return statistics.median(values), min(values), max(values)


def main():
    brasquel, decode, work = (os.path.abspath(a) for a in sys.argv[1:4])
    before = [os.path.abspath(a) for a in sys.argv[4:6]] if len(sys.argv) > 5 else None
    legacy_zip = os.path.join(os.path.dirname(decode), "legacy_zip")
    top = os.path.join(work, "decoders")
    subprocess.run([sys.executable, os.path.join(HERE, "make_decoders.py"), top, legacy_zip],
                   check=True)
    with open(top + ".json") as f:
        made = json.load(f)
    megabytes = made["speed bytes"] / 1e6

    rows, targets, notes = [], [], []
    for name in made["formats"]:
        archive = os.path.join(top, "speed", made["files"][name])
        start = os.path.join(top, "start", made["files"][name])
        kind = os.path.splitext(archive)[1][1:]
        ours = subprocess.run([decode, archive], capture_output=True)
        expected = "1 archives %d members %d bytes" % (made["speed members"], made["speed bytes"])
        if ours.returncode != 0 or ours.stdout.decode().strip() != expected:
            raise SystemExit("decode_members does not read %s: %s" % (archive, ours.stderr))
        label, command = REFERENCE[kind]
        commands = {"ours": pinned([decode, archive]), "ours start": pinned([decode, start])}
        reads = reference_reads(kind, archive)
        if reads:
            commands["reference"] = pinned(command + [archive])
            commands["reference start"] = pinned(command + [start])
        if before:
            commands["before"] = pinned([before[1], archive])
        times = hyperfine(commands, RUNS, work)
        ours_median, ours_low, ours_high = summary(times["ours"])
        ours_net = ours_median - statistics.median(times["ours start"])
        row = {"name": name, "ours": (ours_median, ours_low, ours_high),
               "ours rate": megabytes / ours_net, "ours ir": instructions([decode, archive]),
               "reference": None, "before": None}
        if before:
            row["before"] = summary(times["before"])
        if reads:
            ref_median, ref_low, ref_high = summary(times["reference"])
            ref_net = ref_median - statistics.median(times["reference start"])
            row["reference"] = (ref_median, ref_low, ref_high)
            row["reference rate"] = megabytes / ref_net
            row["reference ir"] = instructions(command + [archive])
            targets.append(("%s at least as fast as `%s`" % (METHODS[name], label),
                            ours_median <= ref_median and ours_net <= ref_net,
                            "%.1f ms against %.1f ms" % (1000 * ours_median, 1000 * ref_median)))
        else:
            notes.append(name)
        row["label"] = label
        rows.append(row)
        print(name, "%.1f ms" % (1000 * ours_median), file=sys.stderr)

    # The scan of the 300 ZIPs, and extracting them first.
    scan = os.path.join(top, "scan")
    extracted = os.path.join(work, "decoders-extracted")
    extract = ["sh", os.path.join(HERE, "unzip_scan.sh"), brasquel, scan, extracted]
    found = {}
    for way, command in (("scan", [brasquel, scan]), ("extract", extract)):
        out = subprocess.run(command, capture_output=True).stdout
        found[way] = out.count("FICHIER CONTAMINE !".encode())
    scans = {"brasquel": pinned([brasquel, scan])}
    if before:
        scans["before"] = pinned([before[0], scan])
    scan_times = hyperfine(scans, RUNS, work)
    extract_times = hyperfine({"extract": pinned(extract)}, 2, work, warmup=1)
    scan_ir = instructions([brasquel, scan])
    before_ir = instructions([before[0], scan]) if before else None
    scan_median = statistics.median(scan_times["brasquel"])
    extract_median = statistics.median(extract_times["extract"])
    ratio = scan_median / extract_median
    agree = found["scan"] == found["extract"] == made["scan modules"]
    targets.append(("the scan of the 300 ZIPs at most 0.10 of extract-then-scan", ratio <= 0.10,
                    "%.3f" % ratio))
    targets.append(("both ways find the collection's %d modules" % made["scan modules"], agree,
                    "scan %d, extract then scan %d" % (found["scan"], found["extract"])))

    def ms(triple):
        return "%.1f (%.1f–%.1f)" % tuple(1000 * t for t in triple)

    cpu = cpu_model()
    load = os.getloadavg()[0]
    table = ["| method | ours ms | reference | reference ms | ours ÷ reference | ours MB/s | "
             "reference MB/s | ours Minstr | reference Minstr |" + (" before ms |" if before else ""),
             "|---|---|---|---|---|---|---|---|---|" + ("---|" if before else "")]
    for row in rows:
        ref = row["reference"]
        cells = [METHODS[row["name"]], ms(row["ours"])]
        if ref:
            cells += [row["label"], ms(ref), "%.2f" % (row["ours"][0] / ref[0]),
                      "%.0f" % row["ours rate"], "%.0f" % row["reference rate"],
                      "%.0f" % (row["ours ir"] / 1e6),
                      "%.0f" % (row["reference ir"] / 1e6) if row["reference ir"] else "—"]
        else:
            cells += ["none reads it", "—", "—", "%.0f" % row["ours rate"], "—",
                      "%.0f" % (row["ours ir"] / 1e6), "—"]
        if before:
            cells.append(ms(row["before"]))
        table.append("| " + " | ".join(cells) + " |")
    scan_rows = ["| way | runs | median s | min–max | ÷ extract then scan | Minstr |",
                 "|---|---|---|---|---|---|"]
    for name, values, ir in (("brasquel", scan_times["brasquel"], scan_ir),
                             ("brasquel before", scan_times.get("before"), before_ir),
                             ("unzip each, then brasquel --sans-archives",
                              extract_times["extract"], None)):
        if not values:
            continue
        median, low, high = summary(values)
        scan_rows.append("| %s | %d | %.3f | %.3f–%.3f | %.3f | %s |" % (
            name, len(values), median, low, high, median / extract_median,
            "%.0f" % (ir / 1e6) if ir else "—"))
    methods = ", ".join("%s %d" % ({"1": "Shrink", "6": "Implode", "8": "Deflate"}[m], n)
                        for m, n in sorted(made["scan methods"].items()))
    section = [
        TITLE, "",
        "Made by `bench/decoders.sh` on %s. %s, %d cores shared with other builds "
        "(load average %.1f at the end), Linux %s; every program pinned to core %s "
        "(`taskset`), warm page cache." % (datetime.date.today().isoformat(), cpu,
                                          os.cpu_count(), load, platform.release(), core()),
        "",
        "Each method's archive (`bench/make_decoders.py`, under `build-bench/decoders/speed`) "
        "holds the same %d members, %.2f MB in all: 8 programs and 8 texts of 40 to 400 KiB "
        "and two pieces of noise of 64 KiB (seed %d: the first set that `arc t` tests clean). "
        "Ours: `bench/decode_members.cpp`, brasquel's own readers decoding every member whole "
        "and checking its CRC, as the reference unpacker's test does. Times: the median of %d "
        "runs (%d rounds whose order turns, hyperfine, after 2 warm-up runs), min–max beside it; "
        "MB/s: the members' bytes over the median less that of the same program on a one-member "
        "archive of the format (its start); instructions (millions): callgrind, one run, the "
        "figure a busy machine does not change." % (
            made["speed members"], megabytes, made["speed seed"], ROUNDS * RUNS, ROUNDS),
        "",
        "" if not before else "Before: the same programs built from commit %s, the decoders as "
        "they were before this bench was made." % os.environ.get("BENCH_BEFORE", "(not named)"),
        "",
    ] + table + [
        "",
        "No program on this machine reads Reduce but ours: Debian's unzip is built without it, "
        "`lsar -t` and `7zz t` call it unsupported. The Reduce rows are ours alone."
        if any(n.startswith("reduce") for n in notes) else "",
        "",
        "The scan: %d ZIP archives of %d members of 2 to 5 KiB (%s), %d of them test modules, "
        "%.1f MB on the disk; `brasquel COLLECTION` against `bench/unzip_scan.sh` (each archive "
        "extracted by `unzip` into a folder of its own, then one `brasquel --sans-archives` on "
        "them all, then the folders removed), both on the same core; %d runs of the scan, %d "
        "of the other way." % (
            made["scan archives"], made["scan members"] // made["scan archives"], methods,
            made["scan modules"], made["scan bytes"] / 1e6, len(scan_times["brasquel"]),
            len(extract_times["extract"])),
        "",
    ] + scan_rows + [
        "",
        "| target | met | measured |", "|---|---|---|",
    ] + ["| %s | %s | %s |" % (name, "yes" if ok else "**no**", value)
         for name, ok, value in targets] + [""]
    replace_section(TITLE, section)
    print("\n".join(section))


if __name__ == "__main__":
    main()
