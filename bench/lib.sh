# Sourced by the benchmark scripts.
#
#   compare LABEL OURS_CMD PEER_CMD [PREPARE_CMD]
# runs both commands alternately in one call (ours, peer, ours, peer, ...,
# after a warm-up of each; PREPARE_CMD, untimed, before every run of
# either) and prints, for wall time and for CPU time (user + system of the
# command and the children it waited for), each side's median and the
# median of the pair ratios ours/peer with their spread. bench/pairbench.py
# does the timing; its head says what every figure means.
#
#   peak_rss LABEL CMD...
# prints the peak resident set size of one run of CMD.
set -euo pipefail
BIN=${KAVRIN_BIN_DIR:?}
BENCH_OUT=${BENCH_OUT:-$(mktemp -d)}
RUNS=${RUNS:-10}
export RUNS
BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

compare() {
    local label=$1 ours=$2 peer=$3 prepare=${4:-}
    local json="$BENCH_OUT/$(echo "$label" | tr -c 'A-Za-z0-9' _).json"
    local args=("$label" "$ours" "$peer")
    [ -n "$prepare" ] && args+=("$prepare")
    BENCH_JSON=$json python3 "$BENCH_LIB_DIR/pairbench.py" "${args[@]}"
}

peak_rss() {
    local label=$1
    shift
    /usr/bin/time -f '%M' -o "$BENCH_OUT/rss" "$@" >/dev/null 2>&1 || true
    echo "$label: peak RSS $(tail -n 1 "$BENCH_OUT/rss") KiB"
}
