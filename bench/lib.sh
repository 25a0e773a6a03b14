# Sourced by the benchmark scripts.
#
#   compare LABEL OURS_CMD PEER_CMD [PREPARE_CMD]
# times both commands with hyperfine in one run (PREPARE_CMD before every
# timing of either) and prints their medians and the ratio ours/peer.
#
#   peak_rss LABEL CMD...
# prints the peak resident set size of one run of CMD.
set -euo pipefail
BIN=${KAVRIN_BIN_DIR:?}
BENCH_OUT=${BENCH_OUT:-$(mktemp -d)}
RUNS=${RUNS:-10}

compare() {
    local label=$1 ours=$2 peer=$3 prepare=${4:-}
    local json="$BENCH_OUT/$(echo "$label" | tr -c 'A-Za-z0-9' _).json"
    local prep=()
    [ -n "$prepare" ] && prep=(--prepare "$prepare")
    hyperfine -N --style none --warmup 2 --runs "$RUNS" "${prep[@]}" \
        --export-json "$json" -n ours "$ours" -n peer "$peer" >/dev/null 2>&1 ||
        hyperfine --style none --warmup 2 --runs "$RUNS" "${prep[@]}" \
            --export-json "$json" -n ours "$ours" -n peer "$peer" >/dev/null
    python3 - "$label" "$json" <<'PY'
import json, sys
label, path = sys.argv[1], sys.argv[2]
res = {r["command"]: r["median"] for r in json.load(open(path))["results"]}
ours, peer = res["ours"], res["peer"]
print(f"{label}: ours {ours*1e3:.3f} ms, peer {peer*1e3:.3f} ms, ratio {ours/peer:.3f}")
PY
}

peak_rss() {
    local label=$1
    shift
    /usr/bin/time -f '%M' -o "$BENCH_OUT/rss" "$@" >/dev/null 2>&1 || true
    echo "$label: peak RSS $(tail -n 1 "$BENCH_OUT/rss") KiB"
}
