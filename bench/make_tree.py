"""make_tree.py: writes a deterministic benchmark tree.

Usage: make_tree.py DIR FILES SEED

Depth up to 6, 20 to 200 files a directory; sizes mostly 100 B to 64 KiB
(log-uniform), 2 % under 32 bytes, 3 % of 1 to 8 MiB; about 0.5 % test
modules. Only the first 4 KiB of a file (and a module's marker block) are
written: the rest is a hole, so that the tree takes little disk yet every
size is real. DIR.large lists the large files, for resizing.
"""
import math
import os
import random
import shutil
import sys

MARKER = bytes([0x63, 0x19, 0x14, 0xD3])
WRITTEN = 4096


def sizes(rng):
    r = rng.random()
    if r < 0.02:
        return rng.randint(0, 31), False
    if r < 0.05:
        return rng.randint(1 << 20, 8 << 20), True
    return int(math.exp(rng.uniform(math.log(100), math.log(65536)))), False


def main():
    top, total, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    if os.path.exists(top):  # what an interrupted run left
        shutil.rmtree(top)
    os.makedirs(top)
    directories = 0
    large = []
    queue = [(top, 0)]
    made = 0
    modules = 0
    while made < total:
        directory, depth = queue.pop(0) if queue else (top, 0)
        count = min(rng.randint(20, 200), total - made)
        for i in range(count):
            size, is_large = sizes(rng)
            path = os.path.join(directory, "f%06d.bin" % made)
            data = bytearray(rng.randbytes(min(size, WRITTEN)))
            block_at = None
            if size >= 32 and rng.random() < 0.005:
                offset = rng.randint(4, min(size - 12, 0x7FFF))  # 0 to 3 would hit the address
                data[2:4] = (offset + 256).to_bytes(2, "little")
                if offset + 4 <= len(data):
                    data[offset:offset + 4] = MARKER
                else:
                    block_at = offset
                modules += 1
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, data)
            if block_at is not None:
                os.pwrite(fd, MARKER, block_at)
            if size > len(data):
                os.ftruncate(fd, size)
            os.close(fd)
            if is_large:
                large.append(os.path.relpath(path, top))
            made += 1
        if depth < 6:
            for _ in range(rng.randint(1, 4)):
                directories += 1
                sub = os.path.join(directory, "d%05d" % directories)
                os.mkdir(sub)
                queue.append((sub, depth + 1))
    with open(top + ".large", "w") as f:
        f.write("\n".join(large) + "\n")
    print("%s: %d files, %d modules, %d large" % (top, made, modules, len(large)))


if __name__ == "__main__":
    main()
