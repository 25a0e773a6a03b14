# Sourced by the benchmark scripts.
#
#   compare LABEL OURS_CMD PEER_CMD [PREPARE_CMD]
# runs both commands in turn, A B A B (PREPARE_CMD before every run of
# either), and prints the medians of wall-clock and CPU time and the medians
# of the pair-by-pair ratios ours/peer (see abab.py).
#
#   peak_rss LABEL CMD...
# prints the peak resident set size of one run of CMD.
set -euo pipefail
BIN=${KAVRIN_BIN_DIR:?}
BENCH_OUT=${BENCH_OUT:-$(mktemp -d)}
RUNS=${RUNS:-10}

compare() {
    python3 "$(dirname "${BASH_SOURCE[0]}")/abab.py" "$1" "$RUNS" "$2" "$3" "${4:-}"
}

peak_rss() {
    local label=$1
    shift
    /usr/bin/time -f '%M' -o "$BENCH_OUT/rss" "$@" >/dev/null 2>&1 || true
    echo "$label: peak RSS $(tail -n 1 "$BENCH_OUT/rss") KiB"
}
