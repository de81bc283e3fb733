#!/bin/sh
# valgrind.sh: memcheck on real runs: a walk with removals, refused steps and
# refused memory; any leak or invalid access fails the test.
# Usage: valgrind.sh BRASQUEL BRASQUEL-FAULTS MAKE-SAMPLE-TREE
set -eu
scanner=$1
faults=$2
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
"$3" arbre
cp arbre/JEUX/PROG.COM arbre/DOCS/COPIE.COM
mkdir -p arbre/DOCS/SOUS arbre/UTIL/AUTRE

# Each run in a session of its own: no tone, no echo of the answers can
# reach the terminal of whoever runs the tests.
check() {
    setsid -w valgrind -q --log-file=valgrind.log --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=all --errors-for-leak-kinds=all "$@" \
        > /dev/null 2>&1 < answers ||
        { status=$?; if [ $status -eq 99 ]; then cat valgrind.log; exit 1; fi; }
    [ ! -s valgrind.log ] || { cat valgrind.log; exit 1; }
}

printf 'onO' > answers
check "$scanner" arbre /DEL
printf 'oooo' > answers
BRASQUEL_FAULTS=delete:FORMAT.COM,setattr:COPIE.COM check "$faults" arbre /DEL
for request in 1 2 3 5 7; do
    BRASQUEL_FAULTS=alloc:$request check "$faults" arbre
done
printf '' > answers
check "$scanner"
echo "valgrind: no leak, no invalid access"
