#!/bin/sh
# images.sh: the disk-image benchmark: 1,000 floppy images of 1.44 MB (made
# once under build-bench/images/), scanned one by one by brasquel, by
# BRASQUEL.COM in DOSBox (a timed sample, extrapolated), by mcopy -s and a
# scan of the copy, and by a floor of our own; writes its section of
# bench/RESULTS.md. Takes about ten minutes.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
# Only the two programs measured, and the floor.
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j"$(nproc)" --target brasquel brasquel_com >/dev/null
mkdir -p build-bench && g++ -O2 -std=c++17 -fno-exceptions -fno-rtti -o build-bench/image_floor bench/image_floor.cpp
exec python3 bench/images.py build/brasquel build-bench/image_floor build-bench/images build/BRASQUEL.COM
