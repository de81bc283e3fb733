# stage.sh: one line per stage of the set-up, its full output kept in a log.
# Sourced by run.sh, test.sh and tools/install-deps.sh; POSIX sh.
#
# The lines go to the error stream, so that standard output stays the
# scanner's report (run.sh) or the tests' summary (test.sh). On a terminal
# the stage's line shows the last line of its log (apt's and the build's own
# progress) while it runs; elsewhere (CI) it is written once, when done.

# run_stage LABEL LOG COMMAND...: runs COMMAND, its output in LOG. Returns
# COMMAND's status; on a failure the end of LOG follows the stage's line.
run_stage() {
    stage_label=$1
    stage_log=$2
    shift 2
    mkdir -p "$(dirname "$stage_log")"
    stage_start=$(date +%s)
    if [ -t 2 ]; then
        rm -f "$stage_log.status"
        { "$@" >"$stage_log" 2>&1; echo $? >"$stage_log.status"; } &
        stage_pid=$!
        trap 'kill "$stage_pid" 2>/dev/null; printf "\n" >&2; exit 130' INT TERM HUP
        stage_width=$(stty size </dev/tty 2>/dev/null | cut -d' ' -f2)
        [ "${stage_width:-0}" -ge 40 ] 2>/dev/null || stage_width=80
        stage_width=$((stage_width - ${#stage_label} - 4))
        while [ ! -s "$stage_log.status" ]; do
            stage_last=$(tail -n 1 "$stage_log" 2>/dev/null | tr -d '\r' | tr '\t' ' ' |
                         tr -d '\000-\037' | cut -c "1-$stage_width")
            printf '\r\033[K%s : %s' "$stage_label" "$stage_last" >&2
            sleep 0.2
        done
        wait "$stage_pid" || :
        trap - INT TERM HUP
        stage_status=$(cat "$stage_log.status")
        rm -f "$stage_log.status"
        printf '\r\033[K' >&2
    else
        "$@" >"$stage_log" 2>&1 && stage_status=0 || stage_status=$?
    fi
    stage_seconds=$(( $(date +%s) - stage_start ))
    if [ "$stage_status" -eq 0 ]; then
        echo "$stage_label : fait (${stage_seconds} s)" >&2
    else
        echo "$stage_label : ÉCHEC (${stage_seconds} s), journal complet : $stage_log" >&2
        tail -n 25 "$stage_log" | sed 's/^/    /' >&2
    fi
    return "$stage_status"
}
