"""floppy_collection.py: what the floppy benchmarks share: a FAT12 floppy
filled as a collection's image is, and a shell loop timed."""
import os
import subprocess
import tempfile
import time

from harness import module

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")


def fill_floppy(image, rng, data_of):
    """A 1.44 MB floppy at `image` holding 20 to 80 files, a third in a
    subdirectory, 1 % of them test modules, the others `data_of(rng)`;
    returns the number of modules."""
    modules = 0
    subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, capture_output=True)
    with tempfile.TemporaryDirectory() as staging:
        os.mkdir(os.path.join(staging, "SOUS"))
        for n in range(rng.randint(20, 80)):
            where = "SOUS" if rng.random() < 1 / 3 else ""
            name = os.path.join(staging, where, "F%05d.%s" % (n, rng.choice(["COM", "EXE", "TXT", "DAT"])))
            if rng.random() < 0.01:
                data = module(0x0104 + rng.randint(0, 2000) * 4, 9000)
                modules += 1
            else:
                data = data_of(rng)
            with open(name, "wb") as f:
                f.write(data)
        entries = [os.path.join(staging, e) for e in sorted(os.listdir(staging))]
        subprocess.run(["mcopy", "-s", "-i", image, *entries, "::"], check=True,
                       capture_output=True, env=ENV)
    return modules


def timed(script, *words):
    """The seconds `script` takes under sh with `words`, and its output."""
    start = time.perf_counter()
    out = subprocess.run(["sh", "-c", script, "sh", *words], capture_output=True, env=ENV,
                         check=True).stdout
    return time.perf_counter() - start, out
