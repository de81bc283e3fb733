#!/bin/sh
# vdisks.sh: the virtual disk benchmark: 50 hard disks of 100 MB to 2 GB in
# each sparse format (made once under build-bench/vdisks/), scanned by
# brasquel, by a floor of our own through the same readers, and converted
# to raw by qemu-img then scanned; writes its section of bench/RESULTS.md.
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j"$(nproc)" --target brasquel brasquel_containers >/dev/null
mkdir -p build-bench
# The floor reads through the same ZIP reader, layouts and libraries as brasquel.
g++ -O2 -std=c++17 -fno-exceptions -fno-rtti -Isrc -Isrc/platform/posix \
    -o build-bench/vdisk_floor bench/vdisk_floor.cpp src/platform/image/cp437.cpp \
    build/libbrasquel_containers.a build/libyal/libbrasquel_vhdi.a \
    build/libyal/libbrasquel_vmdk.a build/libyal/libbrasquel_qcow.a \
    "$(dirname "$(find /usr/lib -name libarchive.a | head -n 1)")/libarchive.a" \
    "$(g++ -print-file-name=libmspack.a)" -llhasa -llzma -lzstd -lbz2 -lz -lcrypto
exec python3 bench/vdisks.py build/brasquel build-bench/vdisk_floor build-bench/vdisks
