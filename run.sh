#!/bin/sh
# run.sh: builds the scanner and runs it. With no path it scans a sample tree
# that it writes under build/, so that a first run shows a real report.
# Usage: ./run.sh [PATH... [/DEL]]
# The set-up's stages are told on the error stream, one line each, with
# their full logs in build/logs/; standard output is the scanner's report.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
logs=$here/build/logs
. "$here/tools/stage.sh"
BRASQUEL_LOGS=$logs "$here/tools/install-deps.sh" build
# The build in a subshell of its own: a PATH typed by the operator stays
# relative to the folder the script was run from.
(
    cd "$here"
    run_stage "Configuration" "$logs/configure-default.log" cmake --preset default &&
        run_stage "Compilation" "$logs/build-default.log" \
            cmake --build --preset default -j"$(nproc)"
) || exit 1

if [ $# -eq 0 ]; then
    cd "$here/build"
    "$here/tools/make-sample-tree.sh" exemple
    set -- exemple
fi
status=0
"$here/build/brasquel" "$@" || status=$?
# The scanner's status is its verdict, not the set-up's: say which it is.
case $status in
0) meaning="aucun module de test trouvé, tout a été examiné" ;;
1) meaning="modules de test trouvés (le verdict de brasquel, pas une erreur de ./run.sh)" ;;
2) meaning="quelque chose n'a pas pu être examiné, ou la syntaxe a été affichée" ;;
*) meaning="brasquel s'est arrêté anormalement" ;;
esac
echo "Code de retour $status : $meaning." >&2
exit "$status"
