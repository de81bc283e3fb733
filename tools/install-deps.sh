#!/bin/sh
# install-deps.sh: installs the Debian packages a build (or the tests) needs, if missing.
# Usage: tools/install-deps.sh build|test|fuzz|bench
set -eu
# The build defines the tests too, so it needs their framework and Python.
packages="cmake make g++ binutils libgtest-dev python3"
if [ "${1:-build}" = test ]; then
    packages="$packages dosbox mtools dosfstools strace time valgrind groff-base man-db"
    # Partition tables for the hard-disk images of the image tests.
    packages="$packages fdisk"
fi

if [ "${1:-build}" = fuzz ]; then
    packages="$packages clang libclang-rt-14-dev"
fi
if [ "${1:-build}" = bench ]; then
    packages="$packages yara hyperfine strace time dosbox mtools dosfstools"
fi

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0

echo "Installation des paquets manquants :$missing" >&2
if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "Il faut être root (ou avoir sudo) pour installer :$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$as_root apt-get update -qq
# shellcheck disable=SC2086
$as_root apt-get install -y -qq $missing >/dev/null
