"""make_decoders.py: the decoder bench's archives, made once.

Usage: make_decoders.py DIR LEGACY_ZIP

DIR/scan: 300 ZIP archives of 20 members of 2 to 5 KiB each, every member
shrunk, imploded (any window and trees) or deflated; about 1 % of them test
modules. The collection that brasquel scans and that the other way
extracts with unzip first.

DIR/speed: the same members (one set, about 4 MB of DOS-like programs and
text and a little noise) in one archive per method: ZIP's Shrink, Reduce
with each factor, Implode with each window and trees, Deflate (the
legacy_zip tool of the bench), ARJ's methods 1 to 4 (arj), ARC's
crunching and squashing (arc, which chooses packing or squeezing where
they do better), ZOO's LZW (the ZOO writer of the tests). DIR/start: one
archive of each format holding one small member, for each program's cost
of starting.

Writes DIR.json last, beside it, with what the archives hold; archives
whose manifest says the same are not made again.
"""
import json
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from dos_formats import zoo  # noqa: E402
from make_containers import is_module, module, program, text  # noqa: E402

VERSION = 2
SCAN_ARCHIVES, SCAN_MEMBERS = 300, 20
ZIP_SPEED = {"shrink": (1, 0), "reduce1": (2, 0), "reduce2": (3, 0), "reduce3": (4, 0),
             "reduce4": (5, 0), "implode4k2": (6, 0), "implode8k2": (6, 2),
             "implode4k3": (6, 4), "implode8k3": (6, 6), "deflate": (8, 0)}


def scan_member(rng):
    size, kind = rng.randint(2048, 5120), rng.random()
    return text(rng, size) if kind < 0.45 else program(rng, size) if kind < 0.9 \
        else rng.randbytes(size)


def a_module(rng):
    """A test module of 2 to 5 KiB: its marker in its first 5 KiB."""
    while True:
        data = module(rng)
        offset = (data[2] | data[3] << 8) - 256
        if offset + 12 <= 5120:
            return data[:max(offset + 12, rng.randint(2048, 5120))]


def make_scan_zip(task):
    out, seed, legacy_zip = task
    rng = random.Random(seed)
    lines, modules, methods = [], 0, {}
    with tempfile.TemporaryDirectory(dir=os.path.dirname(out)) as staging:
        for i in range(SCAN_MEMBERS):
            data = a_module(rng) if rng.random() < 0.01 else scan_member(rng)
            modules += is_module(data)
            method = rng.choice((1, 6, 8))
            flags = rng.choice((0, 2, 4, 6)) if method == 6 else 0
            methods[method] = methods.get(method, 0) + 1
            path = os.path.join(staging, "M%02d" % i)
            with open(path, "wb") as f:
                f.write(data)
            lines.append("%d %d FICH%04d.%s %s\n" % (method, flags, i, rng.choice(
                ("EXE", "COM", "TXT", "DOC", "DAT")), path))
        subprocess.run([legacy_zip, out], input="".join(lines).encode(), check=True)
    return modules, methods


def speed_members(rng):
    """About 4 MB: programs and text of 40 to 400 KiB, and two pieces of noise."""
    members = []
    for i in range(8):
        members.append(("PROG%d.EXE" % i, program(rng, rng.randint(40 << 10, 400 << 10))))
        members.append(("TEXTE%d.TXT" % i, text(rng, rng.randint(40 << 10, 400 << 10))))
    for i in range(2):
        members.append(("BRUIT%d.DAT" % i, rng.randbytes(64 << 10)))
    return members


def run(command, **kw):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def zip_with(legacy_zip, out, members, method, flags, staging):
    lines = []
    for name, _ in members:
        lines.append("%d %d %s %s\n" % (method, flags, name, os.path.join(staging, name)))
    subprocess.run([legacy_zip, out], input="".join(lines).encode(), check=True)


def make_format(task):
    """One archive of the speed or the start set: (kind, name, out, members)."""
    kind, name, out, members, legacy_zip = task
    with tempfile.TemporaryDirectory(dir=os.path.dirname(out)) as staging:
        for member, data in members:
            with open(os.path.join(staging, member), "wb") as f:
                f.write(data)
        names = [member for member, _ in members]
        if kind == "zip":
            zip_with(legacy_zip, out, members, *ZIP_SPEED[name], staging)
        elif kind == "arj":
            made = os.path.join(staging, "made.arj")
            run(["arj", "a", "-y", "-" + name[4:], made] + names, cwd=staging)
            os.replace(made, out)
        elif kind == "arc":
            made = os.path.join(staging, "MADE.ARC")
            run(["arc", "aq" if name == "arc-squash" else "a", made] + names, cwd=staging)
            os.replace(made, out)
        else:
            with open(out, "wb") as f:
                f.write(zoo([(member, data, 1) for member, data in members]))
    return name


def arc_tests_clean(work):
    """The first set of speed members, drawn from seed 2599 on, that arc's
    own test passes whole: arc 5.21 fails its CRC check on some squeezed
    programs (and lsar cannot unpack them) that decode to their CRC-16 here;
    its time on a member it gets wrong would be no measure. The seed and
    the members."""
    for seed in range(2599, 2699):
        members = speed_members(random.Random(seed))
        with tempfile.TemporaryDirectory(dir=work) as staging:
            clean = True
            for name in ("arc-crunch", "arc-squash"):
                out = os.path.join(staging, name + ".arc")
                make_format(("arc", name, out, members, None))
                test = subprocess.run(["arc", "t", out], capture_output=True)
                clean = clean and test.returncode == 0 and b"fails" not in test.stdout
        if clean:
            return seed, members
    raise SystemExit("make_decoders: no member set that arc tests clean")


def main():
    top, legacy_zip = sys.argv[1], os.path.abspath(sys.argv[2])
    manifest = top.rstrip("/") + ".json"
    if os.path.exists(manifest):
        with open(manifest) as f:
            if json.load(f).get("version") == VERSION:
                return
        os.remove(manifest)
    shutil.rmtree(top, ignore_errors=True)
    for folder in ("scan", "speed", "start"):
        os.makedirs(os.path.join(top, folder))
    scan = [(os.path.abspath(os.path.join(top, "scan", "Z%04d.ZIP" % i)), 2600 + i, legacy_zip)
            for i in range(SCAN_ARCHIVES)]
    seed, members = arc_tests_clean(os.path.join(top, "speed"))
    small = [("PETIT.TXT", text(random.Random(seed), 200))]
    formats = [("zip", name) for name in ZIP_SPEED] + \
        [("arj", "arj-m%d" % m) for m in range(1, 5)] + \
        [("arc", "arc-crunch"), ("arc", "arc-squash"), ("zoo", "zoo-lzw")]
    extension = {"zip": "zip", "arj": "arj", "arc": "arc", "zoo": "zoo"}
    tasks = [(kind, name, os.path.abspath(os.path.join(top, "speed", "%s.%s" % (
        name, extension[kind]))), members, legacy_zip) for kind, name in formats]
    tasks += [(kind, name, os.path.abspath(os.path.join(top, "start", "%s.%s" % (
        name, extension[kind]))), small, legacy_zip) for kind, name in formats]
    with multiprocessing.Pool(min(6, os.cpu_count())) as pool:
        made_scan = pool.map(make_scan_zip, scan, chunksize=10)
        pool.map(make_format, tasks)
    methods = {}
    for _, used in made_scan:
        for m, n in used.items():
            methods[str(m)] = methods.get(str(m), 0) + n
    totals = {"version": VERSION, "scan archives": SCAN_ARCHIVES,
              "scan members": SCAN_ARCHIVES * SCAN_MEMBERS,
              "scan modules": sum(m for m, _ in made_scan), "scan methods": methods,
              "scan bytes": sum(os.path.getsize(p) for p, _, _ in scan),
              "speed seed": seed, "speed members": len(members),
              "speed bytes": sum(len(d) for _, d in members),
              "formats": [name for _, name in formats],
              "files": {name: "%s.%s" % (name, extension[kind]) for kind, name in formats}}
    with open(manifest, "w") as f:
        json.dump(totals, f, indent=1)


if __name__ == "__main__":
    main()
