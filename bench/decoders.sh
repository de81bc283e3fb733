#!/bin/sh
# decoders.sh: the decoder bench: brasquel's hand-written decoders against
# unzip -t, arj t, arc t and lsar -t on the same members, on one core, and
# the scan of 300 ZIPs against unzip-then-scan, and the cost of recognising
# containers on 60,000 files that hold none against --sans-archives; writes
# their sections of bench/RESULTS.md. "decoders.sh COMMIT" adds the figures
# of the programs built from COMMIT (made under build-bench/before, once).
# A few minutes, and about 600 MB of disk.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j6 --target brasquel >/dev/null
mkdir -p build-bench
# decode_members: the container readers as brasquel links them.
libraries="$(pkg-config --libs liblhasa) $(g++ -print-file-name=libarchive.a)
    $(g++ -print-file-name=libmspack.a) -llzma -lzstd -lbz2 -lz -lcrypto"
decode_members() {  # SOURCE_TREE BUILD_TREE OUTPUT
    # shellcheck disable=SC2086
    g++ -O2 -std=c++17 -I"$1/src" -I"$1/src/platform/posix" -o "$3" bench/decode_members.cpp \
        "$1/src/platform/image/cp437.cpp" "$2/libbrasquel_containers.a" $libraries
}
decode_members . build build-bench/decode_members
g++ -O2 -std=c++17 -Itests/unit -o build-bench/legacy_zip bench/legacy_zip.cpp \
    tests/unit/legacy_encoders.cpp -lz
before=""
if [ $# -gt 0 ]; then
    tree=build-bench/before/$1
    if [ ! -x "$tree/build/brasquel" ]; then
        rm -rf "$tree" && mkdir -p "$tree"
        git archive "$1" | tar -x -C "$tree"
        cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DBRASQUEL_WINDOWS_LIBS=/nonexistent --log-level=WARNING >/dev/null
        cmake --build "$tree/build" -j6 --target brasquel >/dev/null
    fi
    decode_members "$tree" "$tree/build" "$tree/decode_members"
    before="$tree/build/brasquel $tree/decode_members"
    export BENCH_BEFORE="$1"
fi
# shellcheck disable=SC2086
python3 bench/decoders.py build/brasquel build-bench/decode_members build-bench $before
# What recognising containers costs a tree that holds none.
exec python3 bench/recognition.py build/brasquel build-bench ${before%% *}
