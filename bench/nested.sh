#!/bin/sh
# nested.sh: the bench of archives nested in compressed streams: collections
# of ZIP, LZH and tar.bz2 archives among ordinary files, in four sizes, each
# as a .tar.gz, a .tar.bz2 and a solid 7z (made once under
# build-bench/nested/), scanned by brasquel and tested by 7-Zip (`7zz t`),
# for how the time grows with the stream's size; writes its section of
# bench/RESULTS.md. A minute or two.
# Usage: bench/nested.sh [ARCHIVE...]   (more archives to time, as they are)
set -eu
cd "$(dirname "$0")/.."
tools/install-deps.sh bench
cmake --preset default --log-level=WARNING >/dev/null &&
    cmake --build --preset default -j"$(nproc)" --target brasquel >/dev/null
mkdir -p build-bench/nested
exec python3 bench/nested.py build/brasquel build-bench/nested "$@"
