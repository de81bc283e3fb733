#!/bin/sh
# install-deps.sh: installs the Debian packages a build (or the tests) needs, if missing.
# Usage: tools/install-deps.sh build|test|fuzz|bench
set -eu
# The build defines the tests too, so it needs their framework and Python.
packages="cmake make g++ binutils libgtest-dev python3 zlib1g-dev zip unzip"
# Archives and CD images: ZIP, the LHA family, and what libarchive reads.
packages="$packages pkg-config liblhasa-dev libarchive-dev"
# libarchive is linked statically, with the few libraries its formats need.
packages="$packages liblzma-dev libzstd-dev libbz2-dev libssl-dev"
# SZDD, KWAJ and CAB through libmspack.
packages="$packages libmspack-dev"
# The .deb's Depends, from the program's libraries (dpkg-shlibdeps).
packages="$packages dpkg-dev"
# Virtual hard disks: VHDX, VMDK, qcow and qcow2 through the libyal family's readers.
packages="$packages libvhdi-dev libvmdk-dev libqcow-dev libbfio-dev"
if [ "${1:-build}" = test ]; then
    packages="$packages dosbox mtools dosfstools strace time valgrind groff-base man-db"
    # Real DOS kernels: FreeDOS in qemu, MS-DOS 2 in bochs (its BIOS, its VGA
    # BIOS and its text display, which needs no X server).
    packages="$packages qemu-system-x86 bochs bochsbios vgabios bochs-term"
    # brasquel.exe: MinGW-w64 builds it, Wine runs it, tmux gives it a console.
    packages="$packages g++-mingw-w64-x86-64-win32 wine wine64 tmux"
    # Its libraries, built from Debian's source packages (tools/build-windows-libs.sh).
    packages="$packages libz-mingw-w64-dev dpkg-dev"
    # Partition tables for the hard-disk images of the image tests.
    packages="$packages fdisk"
    # The archivers whose archives the ARJ and ARC reader tests read.
    packages="$packages arj arc"
    # The Debian package checked as Debian checks its own.
    packages="$packages lintian"
    # Info-ZIP unzip checks the legacy ZIP methods' test archives.
    packages="$packages unzip"
    # The archives and CD images of the container tests, made at test time.
    packages="$packages 7zip jlha-utils xorriso zstd"
    # tar compressed by each program whose data the tar reader decompresses.
    packages="$packages bzip2 xz-utils lzip ncompress"
    # CD images: a UDF disc (mkudffs), a UDF bridge disc and deep Rock Ridge
    # trees (genisoimage).
    packages="$packages udftools genisoimage"
    # ZOO, LBR and SQ fixtures checked by lsar, cabinets written by gcab,
    # DCL implode data checked by libdynamite's decoder.
    packages="$packages unar gcab dynamite"
    # The floppy preservation images (IMD, Teledisk, CopyQM) of the layout tests.
    packages="$packages libdsk-utils"
    # A collection scanned in parts by GNU parallel, the streams merged by jq.
    packages="$packages parallel jq"
    # The virtual hard disks of the disk tests, converted at test time.
    packages="$packages qemu-utils"
fi

if [ "${1:-build}" = fuzz ]; then
    packages="$packages clang libclang-rt-14-dev arj arc qemu-utils"
fi
if [ "${1:-build}" = bench ]; then
    packages="$packages yara hyperfine strace time dosbox mtools dosfstools"
    # The container bench: the archivers that make its collection, ClamAV and
    # 7-Zip to compare with; its floor reads ZIP members through libzip.
    packages="$packages clamav 7zip jlha-utils arj xorriso libzip-dev"
    # The CD bench: raw images converted to ISO by bchunk, to compare with.
    packages="$packages bchunk"
    # The floppy bench: dsktrans makes its images and is timed against brasquel.
    packages="$packages libdsk-utils"
    # The decoder bench: the reference unpackers it times ours against, and
    # callgrind's instruction counts.
    packages="$packages unzip arj arc unar valgrind"
    # The virtual disk bench: qemu-img makes its collection and converts it.
    packages="$packages qemu-utils fdisk"
fi

missing=""
count=0
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        { missing="$missing $package"; count=$((count + 1)); }
done
if [ -z "$missing" ]; then
    echo "Paquets Debian : tous présents" >&2
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
    # Asked here, before any stage line can cover sudo's question.
    sudo -v || exit 1
else
    echo "Il faut être root (ou avoir sudo) pour installer :$missing" >&2
    exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/stage.sh"
logs=${BRASQUEL_LOGS:-$(cd "$here/.." && pwd)/build/logs}
export DEBIAN_FRONTEND=noninteractive
echo "Paquets Debian manquants :$missing" >&2
run_stage "Mise à jour de la liste des paquets" "$logs/apt-update.log" \
    $as_root apt-get update || exit 1
# shellcheck disable=SC2086
run_stage "Installation de $count paquets Debian" "$logs/apt-install.log" \
    $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -o Dpkg::Use-Pty=0 \
    $missing || exit 1
