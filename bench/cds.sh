#!/bin/sh
# cds.sh: the CD bench: 50 raw CD images (MODE1/2352, MODE2/2352, mixed mode
# with audio tracks; made once under build-bench/cds/), scanned by brasquel,
# by converting each to ISO with bchunk then scanning that, and by a floor of
# our own; writes its section of bench/RESULTS.md. A few minutes, 1 GB of disk.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j"$(nproc)" --target brasquel >/dev/null
mkdir -p build-bench/cds
g++ -O2 -std=c++17 -o build-bench/cd_floor bench/cd_floor.cpp
exec python3 bench/cds.py build/brasquel build-bench/cd_floor build-bench/cds
