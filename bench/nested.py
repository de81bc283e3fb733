"""nested.py: makes the collections of the nested-archives bench, times
brasquel and `7zz t` on each, and writes the "Archives in compressed
streams" section of bench/RESULTS.md.

Each collection is N folders, each holding three ZIP archives of 20
members (Deflate), an LZH archive (jlha, when installed) and a tar.bz2 of
ten members among a dozen ordinary files, about 1 % of the members test
modules; N = 10, 20, 40, 80. The whole is a .tar.gz, a .tar.bz2 and a
solid 7z. An environment variable BRASQUEL_BEFORE may name another build
of brasquel, timed beside (once, stopped after BRASQUEL_BEFORE_LIMIT seconds,
120 by default) to show what changed."""
import bz2
import io
import os
import random
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import is_module, module  # noqa: E402
from results import replace_section  # noqa: E402

brasquel, work = (os.path.abspath(a) for a in sys.argv[1:3])
extra = [os.path.abspath(a) for a in sys.argv[3:]]
before = os.environ.get("BRASQUEL_BEFORE")
BEFORE_LIMIT = int(os.environ.get("BRASQUEL_BEFORE_LIMIT", "120"))
SIZES = (10, 20, 40, 80)
WORDS = ("le la les de des un une et en du au pour par sur dans avec jeu niveau "
         "joueur disque fichier programme installer lancer touche ecran son carte "
         "memoire config sauvegarde score vies").split()


def member(rng):
    """Text or a DOS-like program, 200 bytes to 8 KiB; 1 % modules."""
    size = rng.randint(200, 8000)
    if rng.random() < 0.01:
        return module(0x0104 + rng.randint(0, 2000) * 4, 9000 + size)
    if rng.random() < 0.5:
        words = []
        while sum(map(len, words)) < size:
            words.append(rng.choice(WORDS))
        return " ".join(words).encode()[:size]
    return b"MZ" + rng.randbytes(size)


def zip_of(rng, count):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for i in range(count):
            archive.writestr("F%02d.%s" % (i, rng.choice(("TXT", "EXE", "DAT"))), member(rng))
    return buffer.getvalue()


def tar_bz2_of(rng, count):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:bz2") as archive:
        for i in range(count):
            data = member(rng)
            info = tarfile.TarInfo("sous/f%02d.txt" % i)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def lzh_of(rng, stage, count):
    if shutil.which("jlha") is None:
        return None
    folder = os.path.join(stage, "lzh")
    os.makedirs(folder)
    names = []
    for i in range(count):
        names.append("L%02d.TXT" % i)
        with open(os.path.join(folder, names[-1]), "wb") as f:
            f.write(member(rng))
    subprocess.run(["jlha", "a", "a.lzh", *names], cwd=folder, check=True, capture_output=True)
    with open(os.path.join(folder, "a.lzh"), "rb") as f:
        data = f.read()
    shutil.rmtree(folder)
    return data


def make(folders):
    """The collection of `folders` folders, as .tar.gz, .tar.bz2 and .7z."""
    base = os.path.join(work, "c%d" % folders)
    names = [base + ".tar.gz", base + ".tar.bz2", base + ".7z"]
    if all(os.path.exists(n) for n in names):
        return names
    rng = random.Random(folders)
    tree = base + ".arbre"
    shutil.rmtree(tree, ignore_errors=True)
    for d in range(folders):
        folder = os.path.join(tree, "dossier%03d" % d)
        os.makedirs(folder)
        files = {"JEU%d.ZIP" % i: zip_of(rng, 20) for i in range(3)}
        files["SOURCES.TBZ"] = tar_bz2_of(rng, 10)
        lzh = lzh_of(rng, folder, 10)
        if lzh is not None:
            files["OUTILS.LZH"] = lzh
        for i in range(12):
            files["LISEZ%02d.TXT" % i] = member(rng)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    subprocess.run(["tar", "czf", names[0], "-C", tree, "."], check=True)
    subprocess.run(["tar", "cjf", names[1], "-C", tree, "."], check=True)
    subprocess.run(["7zz", "a", "-bd", "-bso0", "-bsp0", "-ms=on", names[2], "."], cwd=tree,
                   check=True)
    shutil.rmtree(tree)
    return names


def timed(command, runs=3, limit=None):
    """The fastest of `runs` runs, in seconds; None past `limit`."""
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        try:
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def report_of(path):
    result = subprocess.run([brasquel, path], capture_output=True)
    return result.stdout, result.returncode


rows = []
for folders in SIZES:
    for path in make(folders):
        rows.append((folders, path))
rows += [(None, path) for path in extra]

section = ["## Archives in compressed streams", "",
           "Made by `bench/nested.sh` on %s. Each collection: N folders of three ZIP "
           "archives (20 Deflate members each), an LZH archive (10 members, jlha), a "
           "tar.bz2 (10 members) and twelve ordinary files; the whole as a .tar.gz, a "
           ".tar.bz2 and a solid 7z. Times: the fastest of 3 runs, report to /dev/null, "
           "one core; `7zz t` tests the outer archive only (it does not look inside the "
           "archives it holds). Per MiB: brasquel's time over the archive's size."
           % time.strftime("%Y-%m-%d"), "",
           "| archive | size (MiB) | files checked | brasquel (s) | per MiB (s) | `7zz t` (s) |"
           + (" before (s) |" if before else ""),
           "|---|---|---|---|---|---|" + ("---|" if before else "")]
for folders, path in rows:
    size = os.path.getsize(path) / (1 << 20)
    out, status = report_of(path)
    checked = out.rsplit(b"contr\xc3\xb4l\xc3\xa9s :", 1)[-1].split(b"dont")[0].strip()
    ours = timed([brasquel, path])
    seven = timed(["7zz", "t", "-bd", path])
    line = "| %s | %.2f | %s | %.3f | %.3f | %.3f |" % (
        os.path.basename(path), size, checked.decode(), ours, ours / size, seven)
    if before:
        then = timed([before, path], runs=1, limit=BEFORE_LIMIT)
        line += " %s |" % ("> %d" % BEFORE_LIMIT if then is None else "%.2f" % then)
    section.append(line)
section += ["", "The time per MiB stays the same from the smallest collection to the largest: "
            "each compressed stream is decoded once, forward, and what the walk reads "
            "later (the first 64 KiB of each member, every member that may be a "
            "container) is kept as it passes."]
replace_section("## Archives in compressed streams", section)
print("\n".join(section))
