#!/bin/sh
# run.sh: the benchmark: builds brasquel and the floor, makes the trees (once,
# under build-bench/), times brasquel, the floor and YARA, and writes
# bench/RESULTS.md. Takes about ten minutes and a few GB of disk.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh" bench
cd "$top"
cmake --preset default --log-level=WARNING >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
mkdir -p build-bench
g++ -O2 -std=c++17 -o build-bench/floor bench/floor.cpp
exec python3 bench/bench.py build/brasquel build-bench/floor build-bench/work build/BRASQUEL.COM
