# Jobs and traps against dash and bash: many background jobs started and
# waited for, and a trap that handles signals sent by a child one at a time.
# A run that does not finish within BENCH_TIMEOUT stops the benchmark.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/shell_jobs
mkdir -p "$work"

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

# The child sends USR1 and waits for an answer on a FIFO before it sends
# the next one, so that no signal is merged with another; the parent
# counts them in the trap and answers from its main loop once the trap has
# run, since a signal that arrives while a trap is still running may be
# dropped (bash loses one now and then, and the run would hang).
cat >"$work/signals.sh" <<'SH'
fifo=$1
n=0
seen=0
trap 'n=$((n + 1))' USR1
exec 3<>"$fifo"
p=$$
(
    exec 4<"$fifo"
    i=0
    while [ $i -lt 1000 ]; do
        kill -USR1 $p
        read x <&4
        i=$((i + 1))
    done
) &
while [ $seen -lt 1000 ]; do
    if [ $n -ne $seen ]; then
        seen=$n
        echo >&3
    fi
done
wait
SH
rm -f "$work/fifo"
mkfifo "$work/fifo"

for peer in dash bash; do
    compare "2000 background jobs, waited for together and one by one, vs $peer" \
        "$sh $work/jobs.sh" "$peer $work/jobs.sh"
    compare "1000 USR1 signals from a child handled by a trap, vs $peer" \
        "$sh $work/signals.sh $work/fifo" "$peer $work/signals.sh $work/fifo"
done
