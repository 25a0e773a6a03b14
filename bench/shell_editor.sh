# The interactive shell's line editor and history against bash: the cost of
# one key on a long line, and the start-up of an interactive shell whose
# history file holds 100000 entries.
. "$(dirname "$0")/lib.sh"

sh=$BIN/kavrin-sh
work=$BENCH_OUT/editor
mkdir -p "$work/ours" "$work/peer" "$work/keys"

# A home of this run's own, so the history files the shells leave behind
# do not grow from one run to the next.
BENCH_HOME=$work/keys python3 "$(dirname "$0")/editor_keys.py" "$sh" /bin/bash

# Both shells keep 1000 entries and cut the file down to them at start-up,
# so the file is put back before every run of either.
python3 -c "import sys; sys.stdout.write(''.join('echo command number %d\n' % i for i in range(100000)))" \
    >"$work/history"
compare "interactive start-up with a 100000-entry history file vs bash" \
    "env -i HOME=$work/ours $sh -i" \
    "env -i HOME=$work/peer HISTFILE=$work/peer/.bash_history HISTSIZE=1000 HISTFILESIZE=1000 bash --norc --noprofile -i" \
    "cp $work/history $work/ours/.kavrin_sh_history; cp $work/history $work/peer/.bash_history" \
    </dev/null
