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
        stage_width=$(stty size </dev/tty 2>/dev/null | cut -d' ' -f2)
        [ "${stage_width:-0}" -ge 40 ] 2>/dev/null || stage_width=80
        stage_width=$((stage_width - ${#stage_label} - 4))
        # A pipeline in the foreground, so that Ctrl-C stops the command too.
        : >"$stage_log"
        rm -f "$stage_log.status"
        { "$@" 2>&1; echo $? >"$stage_log.status"; } |
            while IFS= read -r stage_line || [ -n "$stage_line" ]; do
                printf '%s\n' "$stage_line" >>"$stage_log"
                printf "\r\033[K%s : %.${stage_width}s" "$stage_label" "$stage_line" >&2
            done
        stage_status=$(cat "$stage_log.status" 2>/dev/null || echo 1)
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
