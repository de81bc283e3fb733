"""bench.py: times brasquel against the floor and YARA on generated trees, checks
that they agree, measures memory and system calls, and writes RESULTS.md.

Usage: bench.py BRASQUEL FLOOR WORK_DIR [BRASQUEL.COM]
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

HERE = os.path.dirname(os.path.abspath(__file__))
RULE = """rule test_module
{
    condition:
        filesize >= 32 and
        uint16(2) >= 0x100 and uint16(2) < 0x8100 and
        filesize >= uint16(2) - 256 + 12 and
        uint32be(uint16(2) - 256) == 0x631914D3
}
"""
ROUNDS, RUNS = 3, 5


def sh(command, **kw):
    return subprocess.run(command, shell=True, check=True, capture_output=True,
                          text=True, **kw).stdout


def make_trees(work):
    for name, files, seed in (("t200k", 200000, 1), ("t20k", 20000, 2)):
        if not os.path.exists(os.path.join(work, name + ".large")):
            subprocess.run([sys.executable, os.path.join(HERE, "make_tree.py"),
                            os.path.join(work, name), str(files), str(seed)], check=True)


def resize_large(work, tree, size):
    """Large files of `tree` all `size` bytes (None: back to their own sizes)."""
    with open(os.path.join(work, tree + ".large")) as f:
        names = [line.strip() for line in f if line.strip()]
    sizes_file = os.path.join(work, tree + ".sizes")
    if not os.path.exists(sizes_file):
        with open(sizes_file, "w") as f:
            json.dump({n: os.path.getsize(os.path.join(work, tree, n)) for n in names}, f)
    with open(sizes_file) as f:
        original = json.load(f)
    for n in names:
        os.truncate(os.path.join(work, tree, n), size or original[n])


def detected_by_brasquel(report):
    found, directory = set(), None
    for line in report.split("\n"):
        if line.startswith("Répertoire : "):
            directory = line[len("Répertoire : "):]
        elif line.endswith("FICHIER CONTAMINE !"):
            found.add(os.path.normpath(directory + "/" + line[:15].rstrip()
                                       if len(line) <= 34 else directory + "/" + line.split(" ")[0]))
    return found


def check_agreement(work, tree, brasquel, floor, rule):
    ours = subprocess.run([brasquel, tree], cwd=work, capture_output=True).stdout
    theirs = subprocess.run([floor, tree], cwd=work, capture_output=True).stdout
    if ours != theirs:
        raise SystemExit("%s: brasquel and the floor print different reports" % tree)
    yara = subprocess.run(["yara", "-r", rule, tree], cwd=work, capture_output=True,
                          text=True).stdout
    by_yara = {os.path.normpath(line.split(" ", 1)[1]) for line in yara.splitlines() if line}
    by_us = detected_by_brasquel(ours.decode())
    if by_us != by_yara:
        raise SystemExit("%s: detected sets differ: only brasquel %s, only yara %s"
                         % (tree, sorted(by_us - by_yara)[:5], sorted(by_yara - by_us)[:5]))
    files = int(re.search(rb"contr\xc3\xb4l\xc3\xa9s : +(\d+)", ours).group(1))
    return len(by_us), files


def block_stat(work):
    """The stat file of the block device that holds `work`."""
    source = sh("findmnt -n -o SOURCE -T %s" % work).strip()
    name = os.path.basename(os.path.realpath(source))
    while name and not os.path.exists("/sys/block/%s/stat" % name):
        name = name[:-1]  # a partition: its disk
    return "/sys/block/%s/stat" % name


def device_reads(work):
    """Reads completed so far by the block device that holds `work`."""
    with open(block_stat(work)) as f:
        return int(f.read().split()[0])


def counting_reads(work, name, command):
    """`command`, appending the device's reads during it to a log of its own:
    a warm run reads next to nothing (YARA's can be cold: see RESULTS.md)."""
    log = os.path.join(work, "reads-%s.log" % re.sub(r"\W+", "-", name))
    stat = "awk '{print $1}' %s" % block_stat(work)
    return log, "a=$(%s); %s; echo $(($(%s) - a)) >> %s" % (stat, command, stat, log)


def time_commands(work, commands, slow):
    """Rounds over all the commands, alternating; each round runs the fast
    ones RUNS times after a warm-up (which also warms the page cache) and
    the slow ones (YARA, which reads every byte) once, counting the device's
    reads of that run."""
    times = {name: [] for name in commands}
    reads = {name: [] for name in slow if name in commands}
    logs = {}
    for name in reads:
        logs[name], commands[name] = counting_reads(work, name, commands[name])
    for _ in range(ROUNDS):
        for group, runs in (([n for n in commands if n not in slow], RUNS),
                            ([n for n in commands if n in slow], 1)):
            if not group:
                continue
            with tempfile.NamedTemporaryFile(suffix=".json") as export:
                # -i: brasquel and yara exit 1 when they find something.
                args = ["hyperfine", "-i", "--warmup", "1", "--runs", str(runs),
                        "--export-json", export.name, "--style", "none"]
                for name in group:
                    args += ["-n", name, commands[name]]
                subprocess.run(args, cwd=work, check=True, capture_output=True)
                with open(export.name) as f:
                    for result in json.load(f)["results"]:
                        times[result["command"]].extend(result["times"])
            for name in group:
                if name in logs:  # the timed run's line, after the warm-up's
                    with open(logs[name]) as f:
                        reads[name].append(int(f.read().split()[-1]))
    return {name: (statistics.median(t), min(t), max(t), len(t),
                   "%d–%d" % (min(reads[name]), max(reads[name])) if name in reads else "—")
            for name, t in times.items()}


def peak_rss_kib(work, command):
    out = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=work, capture_output=True,
                         text=True, errors="replace").stderr
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))


def syscalls(work, command):
    with tempfile.NamedTemporaryFile(suffix=".strace") as log:
        subprocess.run(["strace", "-c", "-f", "-o", log.name] + command, cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = open(log.name).read()
    total = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.M)
    if total is None:
        total = re.search(r"\n\S+\s+\S+\s+\S+\s+(\d+)\s+\d*\s*total", text)
    return int(total.group(1)), text


def dos_floppy(com, work):
    """Seconds for BRASQUEL.COM to scan a full 1.44 MB floppy of 200 files in DOSBox."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from harness import module  # noqa
    image = os.path.join(work, "floppy.img")
    drive = os.path.join(work, "drive-c")
    os.makedirs(drive, exist_ok=True)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", HOME=work, SDL_VIDEODRIVER="dummy",
               SDL_AUDIODRIVER="dummy")
    subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, capture_output=True,
                   env=env) if not os.path.exists(image) else None
    if not os.path.exists(image + ".done"):
        import random
        rng = random.Random(3)
        for d in range(5):
            subprocess.run(["mmd", "-i", image, "::REP%d" % d], check=True, env=env)
        for i in range(200):
            data = module(0x0140, 7000) if i % 40 == 0 else rng.randbytes(7000)
            source = os.path.join(work, "f.bin")
            with open(source, "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", image, source, "::REP%d/F%03d.BIN" % (i % 5, i)],
                           check=True, env=env)
        open(image + ".done", "w").close()
    subprocess.run(["cp", com, os.path.join(drive, "BRASQUEL.COM")], check=True)
    command = ("dosbox -c 'mount c %s' -c 'imgmount a %s -t floppy' -c c: "
               "-c 'BRASQUEL.COM a: > OUT.TXT' -c exit" % (drive, image))
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "--runs", "5", "--export-json", export.name, "--style",
                        "none", command], check=True, capture_output=True, env=env)
        result = json.load(open(export.name))["results"][0]
    report = open(os.path.join(drive, "OUT.TXT"), "rb").read()
    free = sh("mdir -i %s ::" % image, env=env).strip().splitlines()[-1]
    return result["median"], report.count(b"FICHIER CONTAMINE"), free


def main():
    brasquel, floor, work = (os.path.abspath(a) for a in sys.argv[1:4])
    com = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    os.makedirs(work, exist_ok=True)
    rule = os.path.join(work, "module.yar")
    with open(rule, "w") as f:
        f.write(RULE)
    make_trees(work)
    resize_large(work, "t200k", None)

    rows, checks = [], []
    trees = [("t20k", "t20k", None), ("t200k", "t200k", None), ("t200k-32m", "t200k", 32 << 20)]
    medians = {}
    for label, tree, size in trees:
        resize_large(work, tree, size)
        detected, files = check_agreement(work, tree, brasquel, floor, rule)
        commands = {
            "brasquel": "%s %s > /dev/null" % (brasquel, tree),
            "floor": "%s %s > /dev/null" % (floor, tree),
        }
        if size is None:  # YARA reads every byte: 32 MiB files would take hours
            commands["yara -p 1"] = "yara -p 1 -r %s %s > /dev/null" % (rule, tree)
            commands["yara -r"] = "yara -r %s %s > /dev/null" % (rule, tree)
        results = time_commands(work, commands, {"yara -p 1", "yara -r"})
        medians[label] = results
        for name, (median, low, high, runs, reads) in results.items():
            rows.append("| %s | %d | %d | %s | %d | %.3f | %.3f–%.3f | %.2f× | %s |" % (
                label, files, detected, name, runs, median, low, high,
                median / results["floor"][0], reads))
        print(label, {k: round(v[0], 3) for k, v in results.items()}, flush=True)
    resize_large(work, "t200k", None)

    rss = {t: peak_rss_kib(work, [brasquel, t]) for t in ("t20k", "t200k")}
    calls = {}
    for name, program in (("brasquel", brasquel), ("floor", floor)):
        total, _ = syscalls(work, [program, "t200k"])
        calls[name] = total / 200000.0

    t200 = medians["t200k"]
    b = t200["brasquel"][0]
    checks = [
        ("median at most 1.2× the floor (200k)", b <= 1.2 * t200["floor"][0],
         "%.2f×" % (b / t200["floor"][0])),
        ("at least 40× faster than yara -p 1 (200k)", t200["yara -p 1"][0] >= 40 * b,
         "%.1f×" % (t200["yara -p 1"][0] / b)),
        ("at least 8× faster than yara -r on all cores (200k)", t200["yara -r"][0] >= 8 * b,
         "%.1f×" % (t200["yara -r"][0] / b)),
        ("flat from 8 to 32 MiB large files", medians["t200k-32m"]["brasquel"][0] <= 1.1 * b,
         "%.3f s → %.3f s" % (b, medians["t200k-32m"]["brasquel"][0])),
        ("peak RSS under 4 MiB, the same for 20k and 200k files",
         max(rss.values()) < 4096 and abs(rss["t200k"] - rss["t20k"]) <= 256,
         "%d KiB / %d KiB" % (rss["t20k"], rss["t200k"])),
        ("system calls per file at most the floor's + 0.3",
         calls["brasquel"] <= calls["floor"] + 0.3,
         "%.2f vs %.2f" % (calls["brasquel"], calls["floor"])),
    ]

    dos_line = ""
    if com:
        seconds, found, free = dos_floppy(com, work)
        dos_line = ("\n## MS-DOS\n\n`BRASQUEL.COM`: %d bytes. DOSBox, a full 1.44 MB floppy "
                    "image of 200 files in 5 directories (%s): %.2f s median of 5 runs for "
                    "the whole DOSBox session (start, scan, exit); %d modules found.\n"
                    % (os.path.getsize(com), free.strip(), seconds, found))

    cpu = sh("grep -m1 'model name' /proc/cpuinfo").split(":", 1)[-1].strip()
    fs = sh("findmnt -n -o FSTYPE -T %s" % work).strip()
    text = ["# Benchmark results", "",
            "Made by `bench/run.sh` on %s." % datetime.date.today().isoformat(), "",
            "Machine: %s, %d cores, Linux %s, %s file system, warm page cache. "
            "YARA %s, hyperfine %s." % (cpu, os.cpu_count(), platform.release(), fs,
                                       sh("yara --version").strip(),
                                       sh("hyperfine --version").split()[-1]),
            "", "Times in seconds, report to /dev/null, in %d alternating rounds: each "
            "round runs brasquel and the floor %d times after a warm-up run, and each "
            "YARA command once after its own warm-up run (hyperfine). Ratio: median "
            "over the floor's median on the same tree. Device reads: reads completed by "
            "the block device during each timed YARA run (`%s`). A YARA row is truly warm "
            "where they are near zero (the shared device's background: tens to a few "
            "hundred); t200k's large files are sparse, their apparent size more than the "
            "machine's memory, and YARA's reads of their holes evict some of the small "
            "files, so its t200k runs read them from the disk again and are not truly warm."
            % (ROUNDS, RUNS, block_stat(work)), "",
            "| tree | files | detected | program | runs | median | min–max | ratio "
            "| device reads |", "|---|---|---|---|---|---|---|---|---|"] + rows + [
            "", "brasquel and the floor print the same report byte for byte on every tree, "
            "and brasquel detects exactly the files that YARA's rule detects.", "",
            "Peak RSS of brasquel: %d KiB (20k files), %d KiB (200k files)." % (rss["t20k"], rss["t200k"]),
            "", "System calls per file (strace -c -f, 200k files): brasquel %.2f, floor %.2f."
            % (calls["brasquel"], calls["floor"]), "", "## Targets", "",
            "| target | met | measured |", "|---|---|---|"] + [
            "| %s | %s | %s |" % (name, "yes" if ok else "**no**", value) for name, ok, value in checks]
    ours = "\n".join(text) + "\n" + dos_line
    kept = kept_sections(os.path.join(HERE, "RESULTS.md"), dos_line != "")
    with open(os.path.join(HERE, "RESULTS.md"), "w") as f:
        f.write(ours + kept)
    print(ours)


def kept_sections(results, with_dos):
    """The sections of `results` that other scripts write (cold page cache,
    disk images), and MS-DOS when this run did not measure it."""
    if not os.path.exists(results):
        return ""
    with open(results) as f:
        sections = f.read().split("\n## ")[1:]
    mine = ("Targets", "MS-DOS") if with_dos else ("Targets",)
    kept = [s for s in sections if not s.startswith(mine)]
    return "".join("\n## " + s.rstrip("\n") + "\n" for s in kept)


if __name__ == "__main__":
    main()
