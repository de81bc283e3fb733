#!/bin/sh
# test.sh: installs what is missing, builds, and runs every test: once as
# built for users, once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")"
tools/install-deps.sh test
jobs=$(nproc)
for preset in default asan; do
    echo "== $preset"
    cmake --preset "$preset" --log-level=WARNING
    cmake --build --preset "$preset" -j"$jobs"
    ctest --preset "$preset" -j"$jobs"
done
