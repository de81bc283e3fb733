#!/bin/sh
# run.sh: the benchmark: builds brasquel and the floor, makes the trees (once,
# under build-bench/), times brasquel, the floor and YARA, and writes
# bench/RESULTS.md. Takes about ten minutes and a few GB of disk.
# "run.sh cold" times them with a cold page cache instead (cold.py);
# "run.sh growth [yara]" runs brasquel and the floors once cold and once warm
# on 20,000, 200,000 and 1,000,000 files (YARA too with "yara": minutes more).
# "run.sh zip" times a leaf that begins with a ZIP local header, nested.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh" bench
cd "$top"
cmake --preset default --log-level=WARNING >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
mkdir -p build-bench
g++ -O2 -std=c++17 -o build-bench/floor bench/floor.cpp
if [ "${1:-}" = zip ]; then
    exec python3 bench/zip_recognition.py build/brasquel
fi
case "${1:-}" in cold | growth)
    # Cold page cache: needs root to drop the caches; says so and stops if not.
    g++ -O2 -std=c++17 -Isrc/platform/posix -o build-bench/floor_async \
        bench/floor_async.cpp src/platform/posix/ring.cpp
    [ -e build-bench/work/t20k.large ] || python3 bench/make_tree.py build-bench/work/t20k 20000 2
    [ -e build-bench/work/t200k.large ] || python3 bench/make_tree.py build-bench/work/t200k 200000 1
    programs="build/brasquel build/brasquel-faults build-bench/floor build-bench/floor_async"
    if [ "$1" = cold ]; then
        exec python3 bench/cold.py $programs build-bench/work t20k t200k
    fi
    # growth: about 4 GB more disk for a million files, made once.
    [ -e build-bench/work/t1m.large ] || python3 bench/make_tree.py build-bench/work/t1m 1000000 3
    yara=; [ "${2:-}" = yara ] && yara=--yara
    exec python3 bench/cold.py --growth $yara $programs build-bench/work t20k t200k t1m
esac
exec python3 bench/bench.py build/brasquel build-bench/floor build-bench/work build/BRASQUEL.COM
