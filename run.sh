#!/bin/sh
# run.sh: builds the scanner and runs it. With no path it scans a sample tree
# that it writes under build/, so that a first run shows a real report.
# Usage: ./run.sh [PATH [/DEL]]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/install-deps.sh" build
(
    cd "$here"
    cmake --preset default --log-level=WARNING >/dev/null
    cmake --build --preset default -j"$(nproc)" >build/make.log 2>&1 ||
        { cat build/make.log >&2; exit 1; }
)
if [ $# -eq 0 ]; then
    cd "$here/build"
    "$here/tools/make-sample-tree.sh" exemple
    exec ./brasquel exemple
fi
exec "$here/build/brasquel" "$@"
