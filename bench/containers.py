"""containers.py: the container bench: makes the collection (once), checks
that every contender finds the same modules, times them with hyperfine,
measures peak memory, and writes the "Containers" section of RESULTS.md.

Usage: containers.py BRASQUEL FLOOR WORK_DIR [LEGACY_ZIP]
(CONTAINERS_SCALE=N in the environment: a trial on a collection N times
smaller, which RESULTS.md then describes as it is.)
"""
import concurrent.futures
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

from results import cpu_model, replace_section

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "## Containers"
FAST_RUNS, SLOW_RUNS = 10, 3

# The probe's rule, exactly, in the YARA language that ClamAV's own engine
# loads: the marker at the address named by the word at offset 2.
YARA_RULE = """rule test_module
{
    strings:
        $marker = { 63 19 14 D3 }
    condition:
        filesize >= 32 and uint16(2) >= 0x100 and uint16(2) < 0x8100 and
        filesize >= uint16(2) - 256 + 12 and $marker at (uint16(2) - 256)
}
"""
# The nearest in ClamAV's .ndb body signatures, which cannot take an offset
# from the file's own bytes: the marker and 8 more bytes anywhere in the
# window the address can name.
NDB_RULE = "test_module:0:0,33024:631914d3????????????????\n"
# Unpacking every archive format, with no limit the collection reaches; the
# parsers of formats that are not in it (HTML, mail, PE, OLE2, PDF...) and
# the heuristics are off, so that its unpacking and matching are measured.
CLAMSCAN = ("clamscan -r -z --no-summary --infected --scan-archive=yes "
            "--max-filesize=4000M --max-scansize=4000M --max-files=1000000 "
            "--max-recursion=64 --max-dir-recursion=64 --max-scantime=0 "
            "--alert-exceeds-max=yes --heuristic-alerts=no --bytecode=no "
            "--scan-pe=no --scan-elf=no --scan-ole2=no --scan-pdf=no --scan-swf=no "
            "--scan-html=no --scan-xmldocs=no --scan-hwp3=no --scan-mail=no "
            "--scan-onenote=no --scan-image=no --phishing-sigs=no --phishing-scan-urls=no")


def sh(command, **kw):
    return subprocess.run(command, shell=True, capture_output=True, **kw)


def make(top, scale, seed, legacy_zip):
    subprocess.run([sys.executable, os.path.join(HERE, "make_containers.py"), top, str(scale),
                    str(seed)] + ([legacy_zip] if legacy_zip else []), check=True)
    with open(top.rstrip("/") + ".json") as f:
        return json.load(f)


def brasquel_counts(report):
    found = report.count("FICHIER CONTAMINE !".encode())
    unread = report.count("erreur d'ouverture !".encode())
    checked = sum(int(n) for n in re.findall(rb"contr\xc3\xb4l\xc3\xa9s : +(\d+)", report))
    return found, checked, unread


def clamscan_modules(database, top, work):
    """Distinct modules that clamscan finds, from the JSON it leaves of each
    file with --gen-json --leave-temps (on the error stream with --debug it
    is cut short for a large file); counted by content, since it tells each
    finding twice with --allmatch and a module may sit in a ZIP it reads
    twice."""
    temporary = os.path.join(work, "clamscan-json-" + os.path.basename(database))
    shutil.rmtree(temporary, ignore_errors=True)
    os.makedirs(temporary)
    sh("%s --gen-json --leave-temps --tempdir=%s -d %s %s" % (CLAMSCAN, temporary, database, top))
    found = set()

    def visit(node):
        if node.get("Viruses"):
            found.add(node.get("FileMD5"))
        for key in ("EmbeddedObjects", "ContainedObjects"):
            for child in node.get(key, ()):
                visit(child)

    for folder in os.listdir(temporary):
        metadata = os.path.join(temporary, folder, "metadata.json")
        if os.path.exists(metadata):
            with open(metadata) as f:
                visit(json.load(f))
    shutil.rmtree(temporary)
    return len(found)


def hyperfine(commands, runs, warmup, work):
    with tempfile.NamedTemporaryFile(suffix=".json", dir=work) as export:
        arguments = ["hyperfine", "--shell=sh", "-i", "--warmup", str(warmup),
                     "--runs", str(runs), "--export-json", export.name, "--style", "none"]
        for name, command in commands.items():
            arguments += ["-n", name, command + " > /dev/null"]
        subprocess.run(arguments, check=True, capture_output=True)
        with open(export.name) as f:
            return {r["command"]: r for r in json.load(f)["results"]}


def peak_kib(command):
    out = sh("/usr/bin/time -f %%M -o /dev/stdout sh -c '%s > /dev/null 2>&1'" % command).stdout
    return int(out.decode().split()[-1])


def tripled(collection, target):
    """`collection` three times over in `target`, each archive hard-linked
    under three names in the same folder: as many archives, members and
    bytes again twice, nothing more on the disk."""
    shutil.rmtree(target, ignore_errors=True)
    for folder in sorted(os.listdir(collection)):
        os.makedirs(os.path.join(target, folder))
        for name in sorted(os.listdir(os.path.join(collection, folder))):
            for prefix in ("a", "b", "c"):
                os.link(os.path.join(collection, folder, name),
                        os.path.join(target, folder, prefix + name))
    return target


def main():
    brasquel, floor, work = (os.path.abspath(a) for a in sys.argv[1:4])
    legacy_zip = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    collection, small = os.path.join(work, "collection"), os.path.join(work, "small")
    scale = int(os.environ.get("CONTAINERS_SCALE", "1"))  # a trial on less: 10, 50
    full = make(collection, scale, 19, legacy_zip)
    tenth = make(small, 10 * scale, 20, legacy_zip)
    yara_db, ndb_db = os.path.join(work, "module.yara"), os.path.join(work, "module.ndb")
    for path, text in ((yara_db, YARA_RULE), (ndb_db, NDB_RULE)):
        with open(path, "w") as f:
            f.write(text)
    archives = sum(full["archives"].values())
    expected = full["modules"]

    # Each contender on the same collection, its findings compared.
    # (at the same time: these runs are not timed)
    extract = "sh %s %s %s %s" % (os.path.join(HERE, "extract_scan.sh"), brasquel, collection,
                                  work)
    with concurrent.futures.ThreadPoolExecutor() as pool:
        runs = {"brasquel": pool.submit(sh, "%s %s" % (brasquel, collection)),
                "floor": pool.submit(sh, "%s %s" % (floor, collection)),
                "extract": pool.submit(sh, extract),
                "yara": pool.submit(clamscan_modules, yara_db, collection, work),
                "ndb": pool.submit(clamscan_modules, ndb_db, collection, work)}
        done = {name: run.result() for name, run in runs.items()}
    found, checked, unread = brasquel_counts(done["brasquel"].stdout)
    floor_members, floor_modules = (int(n) for n in re.match(
        r"\d+ archives (\d+) members (\d+) modules", done["floor"].stdout.decode()).groups())
    extract_found = brasquel_counts(done["extract"].stdout)[0]
    clam_yara, clam_ndb = done["yara"], done["ndb"]
    findings = {"brasquel": found, "floor": floor_modules, "extract then scan": extract_found,
                "clamscan, YARA rule": clam_yara, "clamscan, .ndb": clam_ndb}
    print("modules in the collection: %d; members %d (+%d archives)" %
          (expected, full["members"], archives))
    print("found:", findings, "brasquel checked %d, %d unread" % (checked, unread))
    # ClamAV reads no Shrink member: what it can find is the rest.
    readable = {name: expected - (full["shrunk modules"] if name.startswith("clamscan") else 0)
                for name in findings}
    agree = all(findings[name] == readable[name] for name in findings)

    # Times (warm: hyperfine's warm-up run reads the collection first).
    fast = {"brasquel": "%s %s" % (brasquel, collection),
            "floor": "%s %s" % (floor, collection)}
    slow = {"clamscan, YARA rule": "%s -d %s %s" % (CLAMSCAN, yara_db, collection),
            "clamscan, .ndb": "%s -d %s %s" % (CLAMSCAN, ndb_db, collection),
            "extract then scan": "sh %s %s %s %s" % (os.path.join(HERE, "extract_scan.sh"),
                                                     brasquel, collection, work)}
    times = hyperfine(fast, FAST_RUNS, 1, work)
    times.update(hyperfine(slow, SLOW_RUNS, 0, work))
    memory = {name: peak_kib(command) for name, command in dict(fast, **slow).items()}
    memory_small = peak_kib("%s %s" % (brasquel, small))
    memory_triple = peak_kib("%s %s" % (brasquel, tripled(collection, os.path.join(work, "triple"))))
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    memory_empty = peak_kib("%s %s" % (brasquel, empty))

    median = {name: r["median"] for name, r in times.items()}
    ours = median["brasquel"]
    rows = []
    for name in ("brasquel", "floor", "clamscan, YARA rule", "clamscan, .ndb",
                 "extract then scan"):
        r = times[name]
        rows.append("| %s | %d | %.3f | %.3f–%.3f | %s | %d | %d |" % (
            name, len(r["times"]), r["median"], r["min"], r["max"],
            "—" if name == "brasquel" else "%.2f×" % (r["median"] / ours),
            memory[name], findings[name]))
    clam = min(median["clamscan, YARA rule"], median["clamscan, .ndb"])
    targets = [
        ("at least 10× faster than clamscan", clam / ours >= 10, "%.1f×" % (clam / ours)),
        ("at least 5× faster than extract-then-scan",
         median["extract then scan"] / ours >= 5, "%.1f×" % (median["extract then scan"] / ours)),
        ("within 1.5× of the floor", ours / median["floor"] <= 1.5,
         "%.2f×" % (ours / median["floor"])),
        ("memory flat and under 8 MiB: peak RSS on the collection three times over "
         "and on the collection",
         memory_triple <= 1.25 * memory["brasquel"] and memory_triple < 8192,
         "%d KiB / %d KiB" % (memory_triple, memory["brasquel"])),
        ("every contender finds the collection's %d modules (clamscan: those it can "
         "read, %d outside shrunk members)" % (expected, expected - full["shrunk modules"]),
         agree, ", ".join("%s %d" % item for item in findings.items())),
    ]
    methods = ", ".join("%s %d" % ({"1": "Shrink", "6": "Implode", "8": "zip (Deflate or stored)"}
                                   [m], n) for m, n in sorted(full["zip_methods"].items()))
    cpu = cpu_model()
    versions = {tool: sh(command).stdout.decode().strip() for tool, command in (
        ("clamscan", "clamscan --version"), ("7zz", "7zz | sed -n 2p"),
        ("hyperfine", "hyperfine --version"))}
    section = [
        TITLE, "",
        "Made by `bench/containers.sh` on %s. %s, %d cores, Linux %s, warm page cache. %s; %s; %s." % (
            datetime.date.today().isoformat(), cpu, os.cpu_count(), platform.release(),
            versions["clamscan"], versions["7zz"], versions["hyperfine"]),
        "",
        "The collection (`bench/make_containers.py`, seed 19, made once under "
        "`build-bench/containers/collection`): %d ZIP archives of 20 members (%s%s), "
        "%d LZH archives of 20 members (jlha: %s), %d ARJ archives of 20 "
        "members (arj, methods 1 to 4), %d CD images (xorriso, ISO 9660 with Joliet and "
        "Rock Ridge, 240 to 420 files in 6 folders and 6 ZIPs of 20 members each); "
        "%d members in all (the ZIPs on the CDs counted as members), %d of them test "
        "modules (%d of those shrunk); members are text, DOS-like programs and random bytes of 5 bytes to "
        "400 KiB (log-uniform), %.0f MB on the disk." % (
            full["archives"]["zip"], methods,
            "" if full["legacy"] else "; Shrink and Implode not in this collection: "
            "the test compressors were not in the tree", full["archives"]["lzh"],
            ", ".join("-%s- %d" % item for item in sorted(full["lzh_methods"].items())),
            full["archives"]["arj"], full["archives"]["cd"], full["members"], expected, full["shrunk modules"],
            full["bytes"] / 1e6),
        "",
        "| program | runs | median s | min–max | × brasquel's time | peak RSS KiB | modules found |",
        "|---|---|---|---|---|---|---|",
    ] + rows + [
        "",
        "brasquel checked %d files (the %d archives and their %d members; the floor "
        "probed %d members), %d of them unread (`erreur d'ouverture !`). On a collection ten times smaller "
        "(seed 20: %d archives, %d members) its peak RSS is %d KiB; on an empty folder, %d KiB (the pages of its "
        "libraries that loading touches); on the collection three times over (each archive "
        "hard-linked under three names in its folder), %d KiB. What grows from one to the "
        "other is the walk's list of the archives of a folder still to be walked, a "
        "name each, as for subdirectories; the collection ten times smaller, a hundred "
        "files a folder, is below the size where the read-ahead of a folder's next files "
        "reaches its bound (512 files ahead), which is why it is not the measure of "
        "flatness." % (
            checked, archives, full["members"], floor_members, unread, sum(tenth["archives"].values()),
            tenth["members"], memory_small, memory_empty, memory_triple),
        "",
        "| target | met | measured |", "|---|---|---|",
    ] + ["| %s | %s | %s |" % (name, "yes" if ok else "**no**", value)
         for name, ok, value in targets] + [
        "",
        "How each was run (hyperfine: %d runs of brasquel and of the floor after a warm-up "
        "run, then %d of each other, the page cache warm by then; peak RSS by `/usr/bin/time -f %%M`, one run; the report to "
        "/dev/null):" % (FAST_RUNS, SLOW_RUNS),
        "",
        "- brasquel: `brasquel COLLECTION`, containers on (the default).",
        "- floor: `bench/container_floor.cpp`, built by the bench script with libraries "
        "and decoders (libzip and zlib, where brasquel reads ZIP with a reader of its "
        "own; the Shrink and Implode decoders, liblhasa, the ARJ reader, libarchive, "
        "as brasquel); for each archive, each member's first "
        "32 bytes and the 32 at the address they name, decoding and dropping what lies "
        "between; no walk, no report, no checks; the ZIPs on a CD read whole from the "
        "image and opened from memory.",
        "- clamscan: `%s -d DATABASE COLLECTION`, with no other database (freshclam "
        "never run). `-z` so that it reads every member, as brasquel does, rather than "
        "stopping an archive at its first finding. The YARA rule states the probe's rule "
        "exactly (ClamAV loads YARA rules into its own matcher); the .ndb signature "
        "`%s` is the nearest a body signature can come, since no offset in that language "
        "can be taken from the file's own bytes. Its findings were counted, in a run of their own, from "
        "the JSON it leaves of each file with `--gen-json --leave-temps`, by content "
        "(with `-z` it tells each finding twice). It reads no shrunk member (method 1): "
        "it says nothing of them, and the modules in them go unseen." % (
            CLAMSCAN, NDB_RULE.strip()),
        "- extract then scan: `bench/extract_scan.sh`: for each archive `7zz x` into a "
        "folder beside the collection, the ZIPs found there extracted in their turn, "
        "`brasquel --sans-archives FOLDER`, `rm -rf FOLDER`; all of it timed.",
        "",
    ]
    replace_section(TITLE, section)
    print("\n".join(section))


if __name__ == "__main__":
    main()
