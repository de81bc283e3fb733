#!/bin/sh
# test.sh: installs what is missing, builds, and runs every test.
set -eu
cd "$(dirname "$0")"
tools/install-deps.sh test
cmake --preset default --log-level=WARNING
cmake --build --preset default -j"$(nproc)"
ctest --preset default -j"$(nproc)"
