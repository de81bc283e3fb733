#!/bin/sh
# floppies.sh: the floppy preservation image benchmark: 200 floppies of
# 1.44 MB in each of IMD, Teledisk (normal and advanced compression) and
# CopyQM (made once under build-bench/floppies/), scanned one by one by
# brasquel, by dsktrans converting each to a raw image and brasquel scanning
# that, and by a floor of our own; writes its section of bench/RESULTS.md.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j"$(nproc)" --target brasquel >/dev/null
mkdir -p build-bench && g++ -O2 -std=c++17 -fno-exceptions -fno-rtti -o build-bench/floppy_floor \
    bench/floppy_floor.cpp src/containers/teledisk/lzss_huffman.cpp
exec python3 bench/floppies.py build/brasquel build-bench/floppy_floor build-bench/floppies
