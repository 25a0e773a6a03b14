# Scripts with many names and long texts against dash and bash: function and
# variable stores that hold thousands of names, strings grown step by step,
# reading lines from a pipe, and long multi-line commands on standard input.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/shell_names
mkdir -p "$work"

# 55000 functions, each defined and then called: a 5 MB script.
awk 'BEGIN { for (i = 0; i < 55000; i++)
    printf "f%d() { x=%d; y=\"$x is the value of the function number %d\"; }\nf%d\n", i, i, i, i }' \
    >"$work/define_call.sh"
# One function called 200000 times while 500 others are defined after it.
{
    echo 'f() { :; }'
    awk 'BEGIN { for (i = 0; i < 500; i++) printf "g%d() { :; }\n", i }'
    cat <<'SH'
i=0
while [ $i -lt 200000 ]; do
    f
    i=$((i + 1))
done
SH
} >"$work/calls.sh"
# 20000 functions, each called twice, so that every body is kept parsed.
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "f%d() { x=%d; }\nf%d; f%d\n", i, i, i, i }' \
    >"$work/kept_bodies.sh"
# 20000 variables created.
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "v%d=%d\n", i, i }' >"$work/create.sh"
# 100000 look-ups of unset names while 3000 variables are set.
{
    awk 'BEGIN { for (i = 0; i < 3000; i++) printf "v%d=%d\n", i, i }'
    cat <<'SH'
i=0
while [ $i -lt 10000 ]; do
    x=$u0$u1$u2$u3$u4$u5$u6$u7$u8$u9
    i=$((i + 1))
done
SH
} >"$work/unset_lookups.sh"
cat >"$work/grow.sh" <<'SH'
s=
i=0
while [ $i -lt 20000 ]; do
    s="$s x"
    i=$((i + 1))
done
SH
cat >"$work/pipe_read.sh" <<'SH'
seq 100000 | while read -r line; do :; done
SH
# Long multi-line commands piped to the shell's standard input.
{
    echo 'cat <<EOF >/dev/null'
    awk 'BEGIN { for (i = 0; i < 50000; i++) printf "line %d of the here-document\n", i }'
    echo 'EOF'
} >"$work/heredoc_lines.sh"
{
    echo 'f() {'
    awk 'BEGIN { for (i = 0; i < 50000; i++) printf "    x=%d\n", i }'
    echo '}'
    echo 'f'
} >"$work/func_body.sh"

for peer in dash bash; do
    compare "55000 functions defined and called (5 MB script) vs $peer" \
        "$sh $work/define_call.sh" "$peer $work/define_call.sh"
    compare "200000 calls with 500 other functions defined vs $peer" \
        "$sh $work/calls.sh" "$peer $work/calls.sh"
    compare "20000 variables created vs $peer" "$sh $work/create.sh" "$peer $work/create.sh"
    compare "100000 look-ups of unset names among 3000 set vs $peer" \
        "$sh $work/unset_lookups.sh" "$peer $work/unset_lookups.sh"
    compare "s=\"\$s x\" 20000 times vs $peer" "$sh $work/grow.sh" "$peer $work/grow.sh"
    compare "while read from a pipe, 100000 lines vs $peer" \
        "$sh $work/pipe_read.sh" "$peer $work/pipe_read.sh"
    # Each shell is started by /bin/sh with the script as its standard
    # input, and with no limit on its stack, which bash's parser needs for
    # the long function body; both pay the same for that.
    compare "50000-line here-document on standard input vs $peer" \
        "/bin/sh -c 'ulimit -s unlimited; exec $sh <$work/heredoc_lines.sh'" \
        "/bin/sh -c 'ulimit -s unlimited; exec $peer <$work/heredoc_lines.sh'"
    compare "50000-line function body on standard input vs $peer" \
        "/bin/sh -c 'ulimit -s unlimited; exec $sh <$work/func_body.sh'" \
        "/bin/sh -c 'ulimit -s unlimited; exec $peer <$work/func_body.sh'"
done

# Peak memory of the function store, and of keeping many parsed function
# bodies.
for shell in "$sh" dash bash; do
    peak_rss "55000 functions defined and called once, $(basename "$shell")" "$shell" \
        "$work/define_call.sh"
    peak_rss "20000 functions called twice, $(basename "$shell")" "$shell" "$work/kept_bodies.sh"
done
