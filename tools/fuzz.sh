#!/bin/sh
# fuzz.sh: builds the fuzz targets with clang's libFuzzer (and ASan, UBSan)
# and runs each for a while, starting from the seed corpora.
# Usage: tools/fuzz.sh [SECONDS [TARGET...]]   (60 s each, every target by default)
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-probe command_tail image arj arc container shrink reduce implode iso cd zoo lbr installshield squeezed imd teledisk copyqm lzss_huffman vdisk}
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh" fuzz
out=$top/build-fuzz
mkdir -p "$out"
legacy="$top/src/containers/zip/implode.cpp $top/src/containers/zip/legacy.cpp"
legacy="$legacy $top/src/containers/zip/reduce.cpp $top/src/containers/zip/shrink.cpp"
legacy="$legacy $top/src/containers/zip/canonical.cpp $top/src/containers/zip/later_methods.cpp"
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
# The container layer with the libraries it reads through: the container
# target below, and the walk of a disk image named as the first word.
containers="$top/src/containers/source.cpp $top/src/containers/container.cpp $top/src/containers/disk.cpp"
containers="$containers $top/src/containers/zip/zip.cpp $top/src/containers/zip/methods.cpp"
containers="$containers $top/src/containers/zip/zstd.cpp $legacy"
containers="$containers $top/src/containers/zip/rewrite.cpp $top/src/containers/host/posix_rewrite.cpp"
containers="$containers $top/src/platform/host/interruption.cpp"
containers="$containers $top/src/containers/arj_arc.cpp $top/src/containers/byte_reader.cpp"
containers="$containers $(echo "$top"/src/containers/arj/*.cpp "$top"/src/containers/arc/*.cpp)"
containers="$containers $top/src/containers/lha/lha.cpp $top/src/containers/libarchive/archive.cpp"
# tar, 7z and RAR, with the host's temporary files that spools keep bytes in.
containers="$containers $top/src/containers/libarchive/rar.cpp $top/src/containers/tar/tar.cpp"
containers="$containers $top/src/containers/host/posix_source.cpp"
containers="$containers $(echo "$top"/src/containers/fat/*.cpp) $top/src/platform/image/cp437.cpp"
containers="$containers $top/src/containers/iso/iso.cpp $(echo "$top"/src/containers/cd/*.cpp)"
# The formats of DOS install disks and BBS areas (SZDD, KWAJ, CAB, ZOO,
# InstallShield, LBR, SQ).
containers="$containers $top/src/containers/mspack_io.cpp $top/src/containers/mscompress/mscompress.cpp"
containers="$containers $top/src/containers/cab/cab.cpp $top/src/containers/zoo/zoo.cpp"
containers="$containers $top/src/containers/installshield/installshield.cpp"
containers="$containers $top/src/containers/lbr/lbr.cpp $top/src/containers/squeeze/squeeze.cpp"
# The floppy preservation layouts with the sector disk they fill, and the
# formats told as not read.
floppy="$top/src/containers/sector_disk.cpp $top/src/containers/imd/imd.cpp"
floppy="$floppy $top/src/containers/copyqm/copyqm.cpp $top/src/containers/teledisk/teledisk.cpp"
floppy="$floppy $top/src/containers/teledisk/lzss_huffman.cpp"
containers="$containers $floppy $top/src/containers/unread/unread.cpp"
# The virtual hard disks, and the libyal readers some read through, each
# library's support copies kept its own (tools/libyal-object.sh).
libdir=$(dirname "$(find /usr/lib -name libvhdi.a | head -n 1)")
mkdir -p "$out/libyal"
sh "$top/tools/libyal-object.sh" "" "$out/libyal/libbrasquel_vhdi.a" vhdi "$libdir/libvhdi.a"
sh "$top/tools/libyal-object.sh" "" "$out/libyal/libbrasquel_vmdk.a" vmdk "$libdir/libvmdk.a" \
    "$libdir/libbfio.a"
sh "$top/tools/libyal-object.sh" "" "$out/libyal/libbrasquel_qcow.a" qcow "$libdir/libqcow.a"
containers="$containers $top/src/containers/virtual_disk.cpp $top/src/containers/libyal/bfio.cpp"
for format in vhd vhdx vmdk qcow vdi; do
    containers="$containers $top/src/containers/$format/$format.cpp"
done
containers="$containers $out/libyal/libbrasquel_vhdi.a $out/libyal/libbrasquel_vmdk.a"
containers="$containers $out/libyal/libbrasquel_qcow.a"
libraries="$(pkg-config --cflags --libs liblhasa libarchive zlib liblzma libzstd libmspack) -lbz2"
# A disk image named as the first word: the POSIX console and platform
# without its terminal, the walk through containers, the core.
# shellcheck disable=SC2086
clang++ $flags -I"$top/src/platform" -o "$out/image_fuzz" "$top/tests/fuzz/image_fuzz.cpp" \
    "$top/src/platform/format.cpp" $containers "$top/src/containers/walk/levels.cpp" \
    "$top/src/containers/host/posix_walk.cpp" \
    "$top/src/platform/posix/console.cpp" \
    "$top/src/platform/posix/files.cpp" "$top/src/platform/posix/memory.cpp" \
    "$top/src/platform/posix/command_line.cpp" "$top/src/platform/host/help.cpp" \
    "$top/src/platform/host/options.cpp" "$top/src/platform/host/progress.cpp" \
    "$top/src/platform/host/report.cpp" "$top/src/platform/posix/kernel_fs.cpp" \
    "$top/src/platform/posix/paths.cpp" "$top/src/platform/posix/search.cpp" \
    "$top/src/platform/host/shown.cpp" "$top/src/platform/posix/readahead.cpp" \
    "$top/src/platform/host/after_line.cpp" "$top/src/platform/host/leftover.cpp" \
    "$top/src/platform/posix/ring.cpp" "$top/src/platform/posix/host_operations.cpp" \
    "$top"/src/run/*.cpp "$top"/src/walk/*.cpp "$top"/src/modules/*.cpp $libraries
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
# The floppy layouts with the sector disk they fill, each alone, and
# Teledisk's LZSS-Huffman decoder alone.
for layout in imd teledisk copyqm; do
    # shellcheck disable=SC2086
    clang++ $flags -o "$out/${layout}_fuzz" "$top/tests/fuzz/${layout}_fuzz.cpp" \
        "$top/src/containers/source.cpp" "$top/src/containers/host/posix_source.cpp" \
        "$top/src/platform/host/interruption.cpp" $floppy
done
clang++ $flags -o "$out/lzss_huffman_fuzz" "$top/tests/fuzz/lzss_huffman_fuzz.cpp" \
    "$top/src/containers/teledisk/lzss_huffman.cpp"
# Container recognition and reading, with the libraries it reads through;
# then the ISO 9660 reader, the raw-CD layouts and each hand-written reader alone.
for target in container iso cd zoo lbr installshield squeezed; do
case $target in
container | iso | cd) main="$top/tests/fuzz/${target}_fuzz.cpp" ;;
*) main="$top/tests/fuzz/format_fuzz.cpp -DFUZZ_FORMAT=${target}_format" ;;
esac
# shellcheck disable=SC2086
clang++ $flags -o "$out/${target}_fuzz" $main $containers $libraries
done
# The virtual disks' layouts alone, over the whole container layer.
# shellcheck disable=SC2086
clang++ $flags -o "$out/vdisk_fuzz" "$top/tests/fuzz/vdisk_fuzz.cpp" $containers $libraries
export IMAGE_FUZZ_QUIET=1

for target in $targets; do
    mkdir -p "$out/corpus-$target"
    echo "== $target, $seconds s"
    # The virtual disks' seeds reach megabytes (a VHDX's regions): inputs
    # are cut to their first 2 MiB, which hold every table.
    length=""
    [ "$target" = vdisk ] && length="-max_len=2097152"
    # shellcheck disable=SC2086
    "$out/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/" $length \
        "$out/corpus-$target" "$out/seeds/$target" 2>&1 |
        grep -E "^(#[0-9]+[[:space:]]+DONE|stat::|==|SUMMARY|Done)" | tail -n 9
done
