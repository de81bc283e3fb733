#!/bin/sh
# test.sh: installs what is missing, builds, and runs every test: once as
# built for users, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# One line per stage on the error stream, full logs in build/logs/; the last
# line, on standard output, counts the tests of both: "N passed, N failed".
# A preset that cannot be configured or built counts as one failed test.
set -eu
cd "$(dirname "$0")"
logs=$PWD/build/logs
. tools/stage.sh
BRASQUEL_LOGS=$logs tools/install-deps.sh test
jobs=$(nproc)
passed=0
failed=0
for preset in default asan; do
    if ! run_stage "Configuration ($preset)" "$logs/configure-$preset.log" \
             cmake --preset "$preset" ||
       ! run_stage "Compilation ($preset)" "$logs/build-$preset.log" \
             cmake --build --preset "$preset" -j"$jobs"; then
        failed=$((failed + 1))
        continue
    fi
    log=$logs/test-$preset.log
    run_stage "Tests ($preset)" "$log" ctest --preset "$preset" -j"$jobs" || :
    # ctest's own count: "NN% tests passed, F tests failed out of T".
    counts=$(sed -n 's/^.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log")
    if [ -z "$counts" ]; then
        failed=$((failed + 1))  # ctest itself did not finish
        continue
    fi
    set -- $counts
    passed=$((passed + $2 - $1))
    failed=$((failed + $1))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
