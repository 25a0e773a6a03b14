#!/bin/sh
# A stand-in for the installation back end, as the installer drives it:
#   standin-backend --disk NAME --yes-erase NAME [--dry-run]
# It reports through $KAVRIN_PROGRESS_FILE, copies $KAVRIN_PAYLOAD/system.img
# onto $STANDIN_DISKS/NAME.img with dd, grows it with kavrin-gptgrow
# ($STANDIN_GPTGROW) and finishes at 100 %. STANDIN_MODE picks a way to end:
#   ok (default)  exit 0 at 100 %
#   error         an ERROR: line, then exit 1
#   kill          killed by signal 9 half-way
#   short         exit 0 at 42 %
#   nogrow        as ok, but without running the grower
# With --dry-run it writes nothing and exits 0 at 2 %.
# When STANDIN_HOLD names a file, the copy waits until that file exists, so
# a test can look at the install page while the back end runs.
# STANDIN_RECORD receives the arguments, the session, standard input and the
# environment the installer gave.
set -u

progress() {
    echo "PROGRESS $*" >>"$KAVRIN_PROGRESS_FILE"
}

if [ -n "${STANDIN_RECORD:-}" ]; then
    out=$(readlink /proc/$$/fd/1)
    {
        echo "args: $*"
        echo "session: $(cut -d' ' -f6 /proc/$$/stat) pid: $$"
        echo "stdin: $(readlink /proc/$$/fd/0)"
        echo "stdout: $out"
        echo "stderr: $(readlink /proc/$$/fd/2)"
        env | grep '^KAVRIN_' | sort
    } >"$STANDIN_RECORD"
fi

[ "$1" = --disk ] && [ "$3" = --yes-erase ] && [ "$2" = "$4" ] || {
    echo "ERROR: bad arguments: $*"
    exit 2
}
disk=$STANDIN_DISKS/$2.img
if [ "${5:-}" = --dry-run ]; then
    progress 2 "dry run: nothing is written"
    echo "dry run for $disk"
    exit 0
fi

progress 1 "verifying the payload"
echo "checking $KAVRIN_PAYLOAD/system.img"
[ -f "$KAVRIN_PAYLOAD/system.img" ] || {
    echo "ERROR: no system image in $KAVRIN_PAYLOAD"
    exit 1
}
mib=$(($(stat -c %s "$KAVRIN_PAYLOAD/system.img") / 1048576))
progress 42 "writing: $((mib / 2)) of $mib MiB"
if [ -n "${STANDIN_HOLD:-}" ]; then
    while [ ! -e "$STANDIN_HOLD" ]; do
        sleep 0.05
    done
fi

case ${STANDIN_MODE:-ok} in
error)
    echo "ERROR: writing failed (rc=1). /dev/$2 is now INCOMPLETE and will not boot."
    echo "giving up"
    exit 1
    ;;
kill)
    kill -9 $$
    ;;
short)
    exit 0
    ;;
esac

dd if="$KAVRIN_PAYLOAD/system.img" of="$disk" bs=1M conv=notrunc,fsync status=progress || {
    echo "ERROR: dd failed"
    exit 1
}
progress 75 "growing the partition table"
if [ "${STANDIN_MODE:-ok}" != nogrow ]; then
    "$STANDIN_GPTGROW" "$disk" || {
        echo "ERROR: kavrin-gptgrow failed"
        exit 1
    }
fi
progress 80 "checking the file system"
progress 96 "flushing"

progress 100 "done"
echo "finished"
exit 0
