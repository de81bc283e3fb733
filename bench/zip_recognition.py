"""zip_recognition.py: the time brasquel takes over a leaf that begins with a
ZIP local header and holds nothing else of a ZIP, deflated into archives
nested one in the other: from 1 to 6 levels, leaves of 4,162 bytes to 6 MB.
Such a leaf is read by its local header, never decoded whole in search of
an end record, so the time stays flat with the depth and linear in the
leaf's size.

Usage: zip_recognition.py BRASQUEL   (prints a Markdown table)
"""
import io
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

RUNS = 5


def leaf(size, seed=1):
    rng = random.Random(seed)
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, 100, 100, 5, 0) + b"a.bin"
    return header + rng.randbytes(size - len(header))


def nested(data, depth):
    for level in range(depth):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("n%d.zip" % level if level else "leaf.bin", data)
        data = buffer.getvalue()
    return data


def median_time(binary, path):
    times = []
    for _ in range(RUNS):
        start = time.monotonic()
        subprocess.run([binary, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, start_new_session=True, timeout=600)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def main():
    binary = os.path.abspath(sys.argv[1])
    sizes = (4162, 6160, 60000, 600000, 6000000)
    depths = (1, 2, 3, 4, 6)
    print("| leaf bytes | " + " | ".join("%d deep" % d for d in depths) + " |")
    print("|---|" + "---|" * len(depths))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "n.zip")
        for size in sizes:
            cells = []
            for depth in depths:
                with open(path, "wb") as f:
                    f.write(nested(leaf(size), depth))
                cells.append("%.3f s" % median_time(binary, path))
            print("| %d | %s |" % (size, " | ".join(cells)))


if __name__ == "__main__":
    main()
