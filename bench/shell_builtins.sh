# The shell's test, printf and read builtins in loops of 100000, and a 10 MB
# here-document, against dash and bash running the same scripts.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/shell_builtins
mkdir -p "$work"
seq 100000 >"$work/lines.txt"

cat >"$work/test.sh" <<'SH'
i=0
while [ $i -lt 100000 ]; do
    [ -n "$i" ] && [ "$i" != x ]
    i=$((i + 1))
done
SH
cat >"$work/printf.sh" <<'SH'
i=0
while [ $i -lt 100000 ]; do
    printf '%s %5d|%x\n' item $i $i
    i=$((i + 1))
done >/dev/null
SH
cat >"$work/read.sh" <<EOF2
n=0
while read -r line; do
    n=\$((n + 1))
done <"$work/lines.txt"
[ \$n -eq 100000 ]
EOF2

# A script whose here-document body is 10 MB of text, copied to /dev/null.
{
    echo 'cat <<EOF >/dev/null'
    head -c 9865000 /dev/zero | tr '\0' 'x' | fold -w 74
    printf '\nEOF\n'
} >"$work/heredoc.sh"

for peer in dash bash; do
    compare "test x100000 vs $peer" "$sh $work/test.sh" "$peer $work/test.sh"
    compare "printf x100000 vs $peer" "$sh $work/printf.sh" "$peer $work/printf.sh"
    compare "while read x100000 vs $peer" "$sh $work/read.sh" "$peer $work/read.sh"
    compare "10 MB here-document vs $peer" "$sh $work/heredoc.sh" "$peer $work/heredoc.sh"
done
