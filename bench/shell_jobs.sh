# Jobs and traps against dash and bash: many background jobs started and
# waited for, and a trap that handles signals sent by a child one at a time.
# Each pair runs ours and the peer in turn (A B A B ...) and the ratio is
# taken pair by pair; a run that does not finish within its time limit is
# counted and left out of the medians.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/shell_jobs
mkdir -p "$work"

pairs() {
    python3 - "$RUNS" "$@" <<'PY'
import shlex, statistics, subprocess, sys, time
runs, label, ours, peer = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def once(cmd):
    start = time.perf_counter()
    try:
        subprocess.run(shlex.split(cmd), check=True, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None
    return time.perf_counter() - start
for cmd in (ours, peer):
    once(cmd)
a, b, ratios, hung = [], [], [], {"ours": 0, "peer": 0}
for _ in range(runs):
    x, y = once(ours), once(peer)
    hung["ours"] += x is None
    hung["peer"] += y is None
    if x is not None and y is not None:
        a.append(x)
        b.append(y)
        ratios.append(x / y)
note = "".join(f", {n} hung {k} times" for n, k in hung.items() if k)
if not ratios:
    print(f"{label}: no complete pair{note}")
    sys.exit()
print(f"{label}: ours {statistics.median(a)*1e3:.3f} ms, peer {statistics.median(b)*1e3:.3f} ms, "
      f"ratio {statistics.median(ratios):.3f} (median of {len(ratios)} pairs){note}")
PY
}

cat >"$work/jobs.sh" <<'SH'
i=0
while [ $i -lt 1000 ]; do
    true &
    i=$((i + 1))
done
wait
i=0
while [ $i -lt 1000 ]; do
    true &
    wait $!
    i=$((i + 1))
done
SH

# The child sends USR1 and waits for the trap's answer on a FIFO before it
# sends the next one, so that no signal is merged with another; it starts
# once the parent is in its loop. The parent spins until it has counted all.
cat >"$work/signals.sh" <<'SH'
fifo=$1
n=0
trap 'n=$((n + 1)); echo >&3' USR1
exec 3<>"$fifo"
p=$$
(
    exec 4<"$fifo"
    read x <&4
    i=0
    while [ $i -lt 1000 ]; do
        kill -USR1 $p
        read x <&4
        i=$((i + 1))
    done
) &
echo >&3
while [ $n -lt 1000 ]; do :; done
wait
SH
rm -f "$work/fifo"
mkfifo "$work/fifo"

for peer in dash bash; do
    pairs "2000 background jobs, waited for together and one by one, vs $peer" \
        "$sh $work/jobs.sh" "$peer $work/jobs.sh"
    pairs "1000 USR1 signals from a child handled by a trap, vs $peer" \
        "$sh $work/signals.sh $work/fifo" "$peer $work/signals.sh $work/fifo"
done
