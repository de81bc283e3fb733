"""recognition.py: what recognising containers costs a tree that holds none:
brasquel against brasquel --sans-archives on 60,000 ordinary files of a DOS
collection, on one core, warm; writes the "Recognition" section of
RESULTS.md.

Usage: recognition.py BRASQUEL WORK_DIR [BEFORE_BRASQUEL]
(BEFORE_BRASQUEL, the program built from an earlier commit, adds its
figures; BENCH_CORE=N chooses the core, else the last one this process may
run on.)

The tree (made once, under WORK_DIR/ordinary): directories of 20 to 200
files, sizes log-uniform from 40 bytes to 64 KiB; DOS programs whose MZ
header tells their size (a fifth with data after the image, as overlays
and debugging information put there), COM programs, texts, binary data,
data that begins with zeros, pictures (BMP, PCX, GIF), files shorter than
the probe's 32 bytes, and about 0.5 % test modules; no archive, no image.
"""
import datetime
import json
import math
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_containers import program, text  # noqa: E402
from results import cpu_model, replace_section  # noqa: E402

TITLE = "## Recognition"
FILES, SEED, VERSION = 60000, 27, 1
ROUNDS, RUNS = 3, 5
MARKER = bytes([0x63, 0x19, 0x14, 0xD3])


def exe(rng, size, overlay):
    """A DOS program: its header's pages and last page tell the image,
    all of the file, or, with `overlay`, 50 to 95 % of it."""
    body = bytearray(program(rng, size))
    image = max(64, int(size * rng.uniform(0.5, 0.95))) if overlay else size
    body[0:2] = b"MZ"
    body[2:4] = (image % 512).to_bytes(2, "little")
    body[4:6] = ((image + 511) // 512).to_bytes(2, "little")
    body[8:10] = (2).to_bytes(2, "little")  # the header's paragraphs
    return bytes(body)


def content(rng):
    size = int(math.exp(rng.uniform(math.log(40), math.log(64 * 1024))))
    kind = rng.random()
    if kind < 0.25:
        return exe(rng, max(size, 64), rng.random() < 0.2)
    if kind < 0.35:
        return b"\xe9" + program(rng, size)[1:]
    if kind < 0.65:
        return text(rng, size)
    if kind < 0.80:
        return rng.randbytes(size)
    if kind < 0.88:
        zeros = min(size, rng.choice((16, 64, 512, 2048)))
        return bytes(zeros) + rng.randbytes(size - zeros)
    if kind < 0.95:
        head = rng.choice((b"BM", b"\x0a\x05\x01\x08", b"GIF89a"))
        return head + rng.randbytes(max(0, size - len(head)))
    return rng.randbytes(rng.randint(0, 31))


def module(rng):
    address = rng.randint(0x0100 + 32, 0x80FF)
    data = bytearray(exe(rng, address - 256 + 12 + rng.randint(0, 4000), False))
    data[2:4] = address.to_bytes(2, "little")
    data[address - 256:address - 256 + 4] = MARKER
    return bytes(data)


def make(top):
    manifest = top + ".json"
    if os.path.exists(manifest):
        with open(manifest) as f:
            if json.load(f).get("version") == VERSION:
                return
    shutil.rmtree(top, ignore_errors=True)
    rng = random.Random(SEED)
    queue, made, modules, folders = [(top, 0)], 0, 0, 0
    os.makedirs(top)
    while made < FILES:
        folder, depth = queue.pop(0) if queue else (top, 0)
        for _ in range(min(rng.randint(20, 200), FILES - made)):
            is_module = rng.random() < 0.005
            data = module(rng) if is_module else content(rng)
            modules += is_module
            with open(os.path.join(folder, "F%05d.%s" % (made, rng.choice(
                    ("EXE", "COM", "TXT", "DOC", "DAT", "BIN", "BMP", "OVL")))), "wb") as f:
                f.write(data)
            made += 1
        if depth < 5:
            for _ in range(rng.randint(1, 4)):
                folders += 1
                sub = os.path.join(folder, "D%04d" % folders)
                os.mkdir(sub)
                queue.append((sub, depth + 1))
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(top) for f in fs)
    with open(manifest, "w") as f:
        json.dump({"version": VERSION, "files": made, "modules": modules, "bytes": size}, f)


def core():
    return os.environ.get("BENCH_CORE") or str(max(os.sched_getaffinity(0)))


def instructions(command):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] +
                            command, capture_output=True)
    found = re.search(rb"Collected : (\d+)", result.stderr)
    return int(found.group(1)) if found else None


def breakdown(command, work):
    """Where the instructions go, by callgrind: inclusive counts of the
    recognition's entry points, and the walk layer's own."""
    out = os.path.join(work, "recognition.callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command,
                   capture_output=True)
    # Run from /, where no source file's relative name is found again (it
    # would list each function a second time).
    inclusive = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--auto=no",
                                "--threshold=100", out], capture_output=True,
                               cwd="/").stdout.decode(errors="replace")
    own = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", out],
                         capture_output=True, cwd="/").stdout.decode(errors="replace")
    os.remove(out)

    def count(text, pattern):
        total = 0
        for line in text.splitlines():
            if re.search(pattern, line):
                total += int(line.split()[0].replace(",", ""))
        return total
    return {"plausible": count(inclusive, r"container\.cpp:container_plausible\("),
            "recognise": count(inclusive, r"container\.cpp:container_recognise\("),
            "layer": count(own, r"walk/levels\.cpp:")}


def system_calls(command):
    """Calls of fstat and pread per run (strace -c)."""
    result = subprocess.run(["strace", "-c", "-f"] + command, capture_output=True)
    calls = {}
    for line in result.stderr.decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in ("newfstatat", "fstat", "pread64"):
            calls[fields[-1]] = int(fields[3])
    return calls.get("newfstatat", 0) + calls.get("fstat", 0), calls.get("pread64", 0)


def measure(brasquel, before, top, work, files):
    """One tree's table and findings: rows, lines of text, the target's row."""
    programs = {"brasquel": [brasquel, top],
                "brasquel --sans-archives": [brasquel, "--sans-archives", top]}
    if before:
        programs["before"] = [before, top]
        programs["before --sans-archives"] = [before, "--sans-archives", top]
    reports = {name: subprocess.run(command, capture_output=True)
               for name, command in programs.items()}
    same = len({r.stdout for r in reports.values()}) == 1
    found = reports["brasquel"].stdout.count("FICHIER CONTAMINE !".encode())
    times = {name: [] for name in programs}
    names = list(programs)
    for turn in range(ROUNDS):
        order = names[turn % len(names):] + names[:turn % len(names)]
        with tempfile.NamedTemporaryFile(suffix=".json", dir=work) as export:
            arguments = ["hyperfine", "-N", "-i", "--warmup", "2", "--runs", str(RUNS),
                         "--export-json", export.name, "--style", "none"]
            for name in order:
                arguments += ["-n", name, " ".join(["taskset", "-c", core()] + programs[name])]
            subprocess.run(arguments, check=True, capture_output=True)
            with open(export.name) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]] += result["times"]
    counts = {name: instructions(command) for name, command in programs.items()}
    medians = {name: statistics.median(values) for name, values in times.items()}
    rows = ["| program | runs | median s | min–max | instructions (millions) |",
            "|---|---|---|---|---|"]
    for name in names:
        rows.append("| %s | %d | %.3f | %.3f–%.3f | %.1f |" % (
            name, len(times[name]), medians[name], min(times[name]), max(times[name]),
            counts[name] / 1e6))
    parts = breakdown(programs["brasquel"], work)
    # The layer serves --sans-archives too: what recognition adds to it.
    layer_without = breakdown(programs["brasquel --sans-archives"], work)["layer"]
    calls = {name: system_calls(programs[name]) for name in ("brasquel",
                                                             "brasquel --sans-archives")}
    over_time = medians["brasquel"] / medians["brasquel --sans-archives"] - 1
    over_fastest = min(times["brasquel"]) / min(times["brasquel --sans-archives"]) - 1
    over_count = counts["brasquel"] / counts["brasquel --sans-archives"] - 1
    lines = ["- Every program's report is the same byte for byte: %s (%d test modules)." % (
                 "yes" if same else "**no**", found),
             "- brasquel: %+.1f %% of the time of `--sans-archives` (medians; %+.1f %% between "
             "the fastest runs), %+.2f %% of its instructions." % (
                 100 * over_time, 100 * over_fastest, 100 * over_count)]
    if before:
        lines.append("- before: %+.1f %% of the time, %+.2f %% of the instructions." % (
            100 * (medians["before"] / medians["before --sans-archives"] - 1),
            100 * (counts["before"] / counts["before --sans-archives"] - 1)))
    lines.append(
        "- Where brasquel's %.1f million instructions more go (callgrind): the plausibility "
        "test of every file's header against each format and disk layout, %.1f million "
        "(`container_plausible`, %.0f a file); recognising the files it lets through, %.1f "
        "million (`container_recognise`); the walk's layer of levels that containers put "
        "in front of the platform, %.1f million of its own (`walk/levels.cpp`), %.1f million "
        "more than with `--sans-archives`. System calls: %d fstat and %d pread against %d and "
        "%d, %.2f more a file." % (
            (counts["brasquel"] - counts["brasquel --sans-archives"]) / 1e6,
            parts["plausible"] / 1e6, parts["plausible"] / files, parts["recognise"] / 1e6,
            parts["layer"] / 1e6, (parts["layer"] - layer_without) / 1e6,
            calls["brasquel"][0], calls["brasquel"][1],
            calls["brasquel --sans-archives"][0], calls["brasquel --sans-archives"][1],
            (sum(calls["brasquel"]) - sum(calls["brasquel --sans-archives"])) / files))
    target = (over_time <= 0.02 and over_count <= 0.02,
              "%+.1f %% of the time, %+.2f %% of the instructions" % (100 * over_time,
                                                                      100 * over_count))
    return rows, lines, target


def main():
    brasquel, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    before = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    top = os.path.join(work, "ordinary")
    make(top)
    with open(top + ".json") as f:
        made = json.load(f)
    # The other tree: the first bench's kind, random bytes (make_tree.py).
    random_tree = os.path.join(work, "t60k")
    if not os.path.exists(random_tree + ".large"):
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_tree.py"),
                        random_tree, str(FILES), "4"], check=True, capture_output=True)
    dos_rows, dos_lines, dos_target = measure(brasquel, before, top, work, made["files"])
    random_rows, random_lines, random_target = measure(brasquel, before, random_tree, work,
                                                       FILES)
    cpu = cpu_model()
    section = [
        TITLE, "",
        "Made by `bench/recognition.py` (`bench/decoders.sh` runs it) on %s. %s, %d cores shared "
        "with other builds (load average %.1f at the end), Linux %s; every run pinned to core %s, "
        "warm page cache, the report to /dev/null. Times: the median of %d runs in %d rounds "
        "whose order turns; instructions: callgrind, one run (the one figure a busy machine "
        "does not move: the times of the same code differ by a few per cent from one run of "
        "the bench to the next); system calls: strace -c." % (
            datetime.date.today().isoformat(), cpu, os.cpu_count(), os.getloadavg()[0],
            platform.release(), core(), ROUNDS * RUNS, ROUNDS),
        "",
        "### A DOS collection",
        "",
        "Seed %d, made once under `build-bench/ordinary`: %d files and none of them a "
        "container, %.0f MB: DOS programs whose header tells their size (a fifth with data "
        "after the image, where a self-extractor's archive would be), COM programs, texts, "
        "binary data, data that begins with zeros, pictures, files shorter than 32 bytes. "
        "Every DOS program, every text under 512 bytes (a tar header, as far as its first 32 "
        "bytes tell), every text (a ZIP may follow it) and every file that begins with zeros "
        "is plausible until its size is known: the walk reads such a file whole when it is "
        "shorter than 4 KiB (one read, which tells its size and serves every format's looks), "
        "else asks for its size (fstat), and recognition reads on for those it still lets "
        "through (a text's last 4 KiB, the programs with data after their image)." % (
            SEED, made["files"], made["bytes"] / 1e6),
        "",
    ] + dos_rows + [""] + dos_lines + [
        "",
        "### Random bytes",
        "",
        "`bench/make_tree.py` with seed 4: %d files of random bytes (their first 4 KiB; the "
        "rest a hole), the kind of the first bench's trees." % FILES,
        "",
    ] + random_rows + [""] + random_lines + ([
        "", "Before: the program built from commit %s." % os.environ.get("BENCH_BEFORE",
                                                                      "(not named)")]
        if before else []) + [
        "",
        "| target | met | measured |", "|---|---|---|",
        "| recognition at most 2 %% over `--sans-archives`, a DOS collection | %s | %s |" % (
            "yes" if dos_target[0] else "**no**", dos_target[1]),
        "| recognition at most 2 %% over `--sans-archives`, random bytes | %s | %s |" % (
            "yes" if random_target[0] else "**no**", random_target[1]),
        "",
        "`--sans-archives` no longer tests any header for a container nor asks any file's "
        "size (it did until commit fc5b28b, for nothing): the ratio is now against a walk "
        "that does only the probe's reads. What recognition adds beyond is mostly system "
        "calls: a read of every plausible file shorter than 4 KiB, and for a longer one its "
        "size and a read of its end (a text, which a ZIP may follow) or of what a self-"
        "extractor's search looks at (a program with data after its image).",
        "",
    ]
    replace_section(TITLE, section)
    print("\n".join(section))


if __name__ == "__main__":
    main()
