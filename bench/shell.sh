# The shell language core against dash and bash: start-up, process creation,
# expansion and the executor's loops, each as the median of the pair ratios
# (below 1 is faster), and the peak memory of long loops and long scripts.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/shell
mkdir -p "$work" "$work/glob"

script() {
    cat >"$work/$1.sh"
}

script forks <<'SH'
i=0
while [ $i -lt 2000 ]; do
    /bin/true
    i=$((i + 1))
done
SH
script pipeline <<'SH'
printf 'b\na\nc\n' | sort | head -n 2 >/dev/null
SH
script assign <<'SH'
i=0
while [ $i -lt 100000 ]; do
    x=$i
    y=abc
    i=$((i + 1))
done
SH
script funcs <<'SH'
f() {
    n=$1
}
i=0
while [ $i -lt 10000 ]; do
    f $i
    i=$((i + 1))
done
SH
script count <<'SH'
i=0
while [ $i -lt 100000 ]; do
    i=$((i + 1))
done
SH
script trim <<'SH'
p=/usr/local/share/doc/file.tar.gz
i=0
while [ $i -lt 20000 ]; do
    a=${p%.*}
    b=${p##*/}
    c=${p#/usr}
    d=${p%%.*}
    i=$((i + 1))
done
SH
script subst <<'SH'
i=0
while [ $i -lt 1000 ]; do
    x=$(echo $i)
    i=$((i + 1))
done
SH
( cd "$work/glob" && i=0 && while [ $i -lt 10000 ]; do : >"f$i.txt"; i=$((i + 1)); done )
script glob <<SH
cd "$work/glob"
for f in *.txt; do :; done
set -- f*[0-9].txt
[ \$# -eq 10000 ]
SH
script forwords <<'SH'
list=$(i=0; while [ $i -lt 100000 ]; do echo w$i; i=$((i + 1)); done)
for w in $list; do :; done
SH

case_pair() {
    local label=$1 file=$2
    compare "$label vs dash" "$sh $file" "dash $file"
    compare "$label vs bash" "$sh $file" "bash $file"
}

compare "start-up (-c true) vs dash" "$sh -c true" "dash -c true"
compare "start-up (-c true) vs bash" "$sh -c true" "bash -c true"
case_pair "2000 forks of /bin/true" "$work/forks.sh"
case_pair "pipeline of three programs" "$work/pipeline.sh"
case_pair "100000 assignments" "$work/assign.sh"
case_pair "10000 function calls" "$work/funcs.sh"
case_pair "100000-iteration while loop with \$(( ))" "$work/count.sh"
case_pair "\${x%...} trimming, 20000 x 4" "$work/trim.sh"
case_pair "1000 command substitutions" "$work/subst.sh"
case_pair "glob over 10000 files" "$work/glob.sh"
case_pair "for over 100000 words" "$work/forwords.sh"

# Temporary storage is released after every command and loop iteration, so
# memory stays flat however long the loop or the script runs.
script million_loop <<'SH'
i=0
while [ $i -lt 1000000 ]; do
    x="$i $i $i"
    i=$((i + 1))
done
SH
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "x=%d; y=${x%%0}\n", i }' \
    >"$work/million_commands.sh"
awk 'BEGIN { for (i = 0; i < 1000; i++) printf "x=%d; y=${x%%0}\n", i }' \
    >"$work/thousand_commands.sh"
loop='i=0; while [ $i -lt 1000 ]; do x="$i $i $i"; i=$((i + 1)); done'
peak_rss "ours: loop of 1000 iterations" "$sh" -c "$loop"
peak_rss "ours: loop of 1000000 iterations" "$sh" "$work/million_loop.sh"
peak_rss "dash: loop of 1000000 iterations" dash "$work/million_loop.sh"
# On standard input the script is read a line at a time; each shell starts
# itself with the redirection so that no other program's memory is counted.
peak_rss "ours: script of 1000 commands (standard input)" \
    "$sh" -c "exec $sh <$work/thousand_commands.sh"
peak_rss "ours: script of 1000000 commands (standard input)" \
    "$sh" -c "exec $sh <$work/million_commands.sh"
peak_rss "dash: script of 1000000 commands (standard input)" \
    dash -c "exec dash <$work/million_commands.sh"
