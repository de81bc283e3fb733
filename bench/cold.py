"""cold.py: times brasquel (io_uring and hint read-ahead), the synchronous and the
asynchronous floor and YARA with a cold page cache, in alternating rounds, then
warm; counts the block device's reads of every warm run; measures the
read-ahead's system calls and memory; writes the "Cold page cache" section of
RESULTS.md. With --growth: one cold and one warm run of brasquel and both
floors on each tree, in the same session, for how the cost per file grows
with the tree (--yara adds one cold `yara -r`).

Usage: cold.py [--growth [--yara]] BRASQUEL BRASQUEL-FAULTS FLOOR FLOOR-ASYNC WORK_DIR [TREE...]
"""
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

ROUNDS = 3
DROP = "/proc/sys/vm/drop_caches"


def can_drop_caches():
    try:
        subprocess.run(["sync"], check=True)
        with open(DROP, "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open(DROP, "w") as f:
        f.write("3\n")


device_reads = bench.device_reads


def run_once(work, command, env=None):
    start = time.monotonic()
    subprocess.run(command, shell=True, cwd=work, env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def rounds(work, commands, cold, runs=1):
    """Each round runs every command `runs` times, one after the other (cold:
    after dropping the caches; warm: after one warm-up run); the order turns
    by one each round."""
    times = {name: [] for name in commands}
    reads = {name: [] for name in commands}
    names = list(commands)
    for r in range(ROUNDS):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            command, env = commands[name]
            if not cold:
                run_once(work, command, env)
            for _ in range(runs):
                if cold:
                    drop_caches()
                before = device_reads(work)
                times[name].append(run_once(work, command, env))
                reads[name].append(device_reads(work) - before)
        print(r, {n: round(t[-1], 3) for n, t in times.items()}, flush=True)
    return times, reads


def row(tree, files, name, values, reads, floor):
    median = statistics.median(values)
    return "| %s | %d | %s | %d | %.3f | %.3f–%.3f | %.2f× | %d–%d |" % (
        tree, files, name, len(values), median, min(values), max(values),
        floor / median, min(reads), max(reads))


def main():
    args = sys.argv[1:]
    growth_mode = args[:1] == ["--growth"]
    with_yara = growth_mode and args[1:2] == ["--yara"]
    args = args[1 + with_yara:] if growth_mode else args
    brasquel, faults, floor, floor_async, work = (os.path.abspath(a) for a in args[:5])
    trees = args[5:] or ["t20k", "t200k"]
    if not can_drop_caches():
        print("cold.py: cannot drop the page cache (%s needs root): no cold figures" % DROP)
        return 1
    if growth_mode:
        return growth(work, trees, brasquel, floor, floor_async, with_yara)
    rule = os.path.join(work, "module.yar")
    with open(rule, "w") as f:
        f.write(bench.RULE)
    hints = dict(os.environ, BRASQUEL_FAULTS="uring")
    text = []
    for tree in trees:
        bench.resize_large(work, tree, None) if os.path.exists(
            os.path.join(work, tree + ".large")) else None
        _, files = bench.check_agreement(work, tree, brasquel, floor, rule)
        reference = subprocess.run([floor, tree], cwd=work, capture_output=True).stdout
        for program, env in ((floor_async, None), (faults, hints)):
            if subprocess.run([program, tree], cwd=work, env=env,
                              capture_output=True).stdout != reference:
                raise SystemExit("%s: %s prints another report" % (tree, program))
        ours = {
            "brasquel": ("%s %s > /dev/null" % (brasquel, tree), None),
            "brasquel, hints": ("%s %s > /dev/null" % (faults, tree), hints),
            "floor": ("%s %s > /dev/null" % (floor, tree), None),
            "async floor": ("%s %s > /dev/null" % (floor_async, tree), None),
        }
        yara = {
            "yara -p 1": ("yara -p 1 -r %s %s > /dev/null" % (rule, tree), None),
            "yara -r": ("yara -r %s %s > /dev/null" % (rule, tree), None),
        }
        cold, cold_reads = rounds(work, dict(ours, **yara), cold=True)
        warm, warm_reads = rounds(work, ours, cold=False, runs=3)
        floor_cold = statistics.median(cold["floor"])
        floor_warm = statistics.median(warm["floor"])
        text += ["", "### %s, cold" % tree, "",
                 "| tree | files | program | runs | median s | min–max | floor / median "
                 "| device reads |", "|---|---|---|---|---|---|---|---|"]
        text += [row(tree, files, n, cold[n], cold_reads[n], floor_cold) for n in cold]
        text += ["", "### %s, warm" % tree, "",
                 "| tree | files | program | runs | median s | min–max | floor / median "
                 "| device reads |", "|---|---|---|---|---|---|---|---|"]
        text += [row(tree, files, n, warm[n], warm_reads[n], floor_warm) for n in warm]
        # What the read-ahead costs a file: system calls and memory.
        for name, program, env in (("brasquel", brasquel, None),
                                   ("brasquel, hints", faults, hints),
                                   ("floor", floor, None), ("async floor", floor_async, None)):
            total, _ = bench.syscalls(work, [program, tree]) if env is None else \
                syscalls_env(work, [program, tree], env)
            rss = bench.peak_rss_kib(work, [program, tree]) if env is None else 0
            text.append("- %s, %s: %.2f system calls a file (strace -c -f, warm)%s" % (
                tree, name, total / files, ", peak RSS %d KiB" % rss if rss else ""))
        print("\n".join(text), flush=True)
    text += yara_warm(work, rule)
    with open(os.path.join(work, "cold-section.md"), "w") as f:
        f.write("\n".join(text) + "\n")
    return 0


def growth(work, trees, brasquel, floor, floor_async, with_yara):
    """One cold run (after dropping the caches) and one warm run (after a
    warm-up) of each program on each tree, one tree after the other: the
    time per file, and how it grows with the tree."""
    programs = {"brasquel": brasquel, "floor": floor, "async floor": floor_async}
    rule = os.path.join(work, "module.yar")
    with open(rule, "w") as f:
        f.write(bench.RULE)
    text = ["", "| tree | files | program | cold s | cold µs a file | device reads "
            "| warm s | warm µs a file | peak RSS KiB |", "|---|---|---|---|---|---|---|---|---|"]
    per_file = {}
    for tree in trees:
        if os.path.exists(os.path.join(work, tree + ".sizes")):
            bench.resize_large(work, tree, None)
        reference = subprocess.run([floor, tree], cwd=work, capture_output=True).stdout
        for program in (brasquel, floor_async):
            if subprocess.run([program, tree], cwd=work, capture_output=True).stdout != reference:
                raise SystemExit("%s: %s prints another report" % (tree, program))
        files = int(re.search(rb"contr\xc3\xb4l\xc3\xa9s : +(\d+)", reference).group(1))
        commands = {n: "%s %s > /dev/null" % (p, tree) for n, p in programs.items()}
        if with_yara:
            commands["yara -r"] = "yara -r %s %s > /dev/null" % (rule, tree)
        for name, command in commands.items():
            drop_caches()
            before = device_reads(work)
            cold = run_once(work, command)
            reads = device_reads(work) - before
            warm = rss = None
            if name in programs:  # YARA warm: see the apparent sizes below
                run_once(work, command)
                warm = run_once(work, command)
                rss = bench.peak_rss_kib(work, [programs[name], tree])
            per_file[tree, name] = (cold / files * 1e6, warm and warm / files * 1e6)
            text.append("| %s | %d | %s | %.3f | %.1f | %d | %s | %s | %s |" % (
                tree, files, name, cold, per_file[tree, name][0], reads,
                "%.3f" % warm if warm else "—",
                "%.2f" % per_file[tree, name][1] if warm else "—", rss or "—"))
            print(text[-1], flush=True)
    first, last = trees[0], trees[-1]
    text += ["", "Cost a file, %s over %s (1.00: linear in the tree's size):" % (last, first), ""]
    for name in programs:
        cold_first, warm_first = per_file[first, name]
        cold_last, warm_last = per_file[last, name]
        text.append("- %s: cold %.2f×, warm %.2f×" % (name, cold_last / cold_first,
                                                      warm_last / warm_first))
    text.append("")
    for tree in trees:
        text.append("- %s: %s MiB apparent size" % (tree, bench.sh(
            "du -s --apparent-size --block-size=1M %s" % tree, cwd=work).split()[0]))
    with open(os.path.join(work, "growth-section.md"), "w") as f:
        f.write("\n".join(text) + "\n")
    print("\n".join(text), flush=True)
    return 0


def yara_warm(work, rule):
    """YARA warm, on trees whose apparent size fits in memory or not, with the
    block device's reads of each run: a truly warm run reads nothing."""
    text = ["", "### YARA warm, with the device's reads", "",
            "| tree | apparent size | program | runs | median s | min–max | device reads |",
            "|---|---|---|---|---|---|---|"]
    cases = [("t20k", "t20k", None, ("yara -p 1", "yara -r")),
             ("t200k, large files 1 MiB", "t200k", 1 << 20, ("yara -r",)),
             ("t200k", "t200k", None, ("yara -r",))]
    for label, tree, size, programs in cases:
        bench.resize_large(work, tree, size)
        apparent = bench.sh("du -s --apparent-size --block-size=1M %s" % tree,
                            cwd=work).split()[0]
        for program in programs:
            flags = {"yara -p 1": "-p 1 -r", "yara -r": "-r"}[program]
            command = "yara %s %s %s > /dev/null" % (flags, rule, tree)
            run_once(work, command)  # warm-up
            times, reads = [], []
            for _ in range(2):
                before = device_reads(work)
                times.append(run_once(work, command))
                reads.append(device_reads(work) - before)
            text.append("| %s | %s MiB | %s | 2 | %.3f | %.3f–%.3f | %d–%d |" % (
                label, apparent, program, statistics.median(times), min(times), max(times),
                min(reads), max(reads)))
            print(text[-1], flush=True)
    bench.resize_large(work, "t200k", None)
    return text


def syscalls_env(work, command, env):
    saved = dict(os.environ)
    os.environ.update(env)
    try:
        return bench.syscalls(work, command)
    finally:
        os.environ.clear()
        os.environ.update(saved)


if __name__ == "__main__":
    sys.exit(main())
