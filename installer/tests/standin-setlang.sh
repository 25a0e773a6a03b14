#!/bin/sh
# A stand-in for the language-setting program: records its arguments, one
# per line, in $STANDIN_SETLANG_OUT and exits with $STANDIN_SETLANG_RC.
for a in "$@"; do
    echo "$a"
done >"$STANDIN_SETLANG_OUT"
exit "${STANDIN_SETLANG_RC:-0}"
