#!/bin/sh
# fuzz.sh: builds the fuzz targets with clang's libFuzzer (and ASan, UBSan)
# and runs each for a while, starting from the seed corpora.
# Usage: tools/fuzz.sh [SECONDS [TARGET...]]   (60 s each, every target by default)
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-probe command_tail image arj arc container shrink reduce implode iso cd}
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh" fuzz
out=$top/build-fuzz
mkdir -p "$out"
legacy="$top/src/containers/zip/implode.cpp $top/src/containers/zip/legacy.cpp"
legacy="$legacy $top/src/containers/zip/reduce.cpp $top/src/containers/zip/shrink.cpp"
# The legacy ZIP decoders' seeds, from the test compressors.
# shellcheck disable=SC2086
clang++ -O1 -std=c++17 -I"$top/src" -I"$top/tests/unit" -o "$out/legacy_seeds" \
    "$top/tests/fuzz/legacy_seeds.cpp" "$top/tests/unit/legacy_encoders.cpp" $legacy
python3 "$top/tests/fuzz/make_seeds.py" "$out/seeds" "$out/legacy_seeds"
flags="-g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -std=c++17"
flags="$flags -I$top/src -I$top/src/platform/posix -I$top/tests/fuzz"

clang++ $flags -o "$out/probe_fuzz" "$top/tests/fuzz/probe_fuzz.cpp" \
    "$top/tests/fuzz/memory_platform.cpp" "$top/src/platform/format.cpp" \
    "$top"/src/run/*.cpp "$top"/src/walk/*.cpp "$top"/src/modules/*.cpp
clang++ $flags -o "$out/command_tail_fuzz" "$top/tests/fuzz/command_tail_fuzz.cpp" \
    "$top/src/platform/dos/command_tail.cpp"
# The image reader: the POSIX console and platform without its terminal,
# the image platform, the core.
clang++ $flags -I"$top/src/platform" -o "$out/image_fuzz" "$top/tests/fuzz/image_fuzz.cpp" \
    "$top/src/platform/format.cpp" "$top/src/platform/host/operations.cpp" \
    "$top"/src/platform/image/*.cpp "$top/src/containers/fat/fat.cpp" \
    "$top/src/containers/source.cpp" "$top/src/containers/host/posix_source.cpp" \
    "$top/src/platform/posix/console.cpp" \
    "$top/src/platform/posix/files.cpp" "$top/src/platform/posix/memory.cpp" \
    "$top/src/platform/posix/json.cpp" "$top/src/platform/posix/kernel_fs.cpp" \
    "$top/src/platform/posix/paths.cpp" "$top/src/platform/posix/search.cpp" \
    "$top/src/platform/posix/utf8.cpp" "$top/src/platform/posix/readahead.cpp" \
    "$top/src/platform/posix/ring.cpp" "$top/src/containers/host/posix_walk.cpp" \
    "$top/src/platform/posix/host_operations.cpp" \
    "$top"/src/run/*.cpp "$top"/src/walk/*.cpp "$top"/src/modules/*.cpp
# The ARJ and ARC readers with their decoders.
for format in arj arc; do
    clang++ $flags -o "$out/${format}_fuzz" "$top/tests/fuzz/${format}_fuzz.cpp" \
        "$top/src/containers/byte_reader.cpp" "$top"/src/containers/$format/*.cpp
done
# The legacy ZIP decoders (Shrink, Reduce, Implode).
for method in shrink reduce implode; do
    # shellcheck disable=SC2086
    clang++ $flags -o "$out/${method}_fuzz" "$top/tests/fuzz/${method}_fuzz.cpp" $legacy
done
# Container recognition and reading, with the libraries it reads through;
# the ISO 9660 reader and the raw-CD layouts over the same container layer.
for target in container iso cd; do
clang++ $flags -o "$out/${target}_fuzz" "$top/tests/fuzz/${target}_fuzz.cpp" \
    "$top/src/containers/source.cpp" "$top/src/containers/container.cpp" "$top/src/containers/disk.cpp" \
    "$top/src/containers/zip/zip.cpp" "$top/src/containers/zip/methods.cpp" \
    "$top/src/containers/zip/zstd.cpp" $legacy \
    "$top/src/containers/zip/rewrite.cpp" "$top/src/containers/host/posix_rewrite.cpp" \
    "$top/src/containers/arj_arc.cpp" \
    "$top/src/containers/byte_reader.cpp" "$top"/src/containers/arj/*.cpp "$top"/src/containers/arc/*.cpp \
    "$top/src/containers/lha/lha.cpp" "$top/src/containers/libarchive/archive.cpp" \
    "$top/src/containers/libarchive/rar.cpp" "$top/src/containers/tar/tar.cpp" \
    "$top/src/containers/host/posix_source.cpp" \
    "$top/src/containers/iso/iso.cpp" "$top"/src/containers/cd/*.cpp \
    "$top/src/containers/fat/fat.cpp" "$top/src/containers/fat/fat_format.cpp" \
    "$top/src/platform/image/cp437.cpp" $(pkg-config --cflags --libs liblhasa libarchive zlib liblzma libzstd) -lbz2
done
export IMAGE_FUZZ_QUIET=1

for target in $targets; do
    mkdir -p "$out/corpus-$target"
    echo "== $target, $seconds s"
    "$out/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" \
        "$out/corpus-$target" "$out/seeds/$target" 2>&1 |
        grep -E "^(#[0-9]+[[:space:]]+DONE|stat::|==|SUMMARY|Done)" | tail -n 9
done
