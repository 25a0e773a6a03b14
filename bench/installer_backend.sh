# kavrin-installer: what the install page costs while the back end runs.
# One poll_backend over a 1 MB log and an 8 KB progress file, against only
# reading the same bytes the same way (the price of the parsing); and one
# redraw of the install page at 1024x768, against one bare full-window paint
# of the same size (what any redraw costs at least). Each timed run repeats
# the work ROUNDS times so that the program's start is a small part of it.
# Needs the bench program: configure with -DKAVRIN_INSTALLER_BENCH=ON.
#
# poll_backend reads fixed paths in /tmp, so the script runs in a private
# mount namespace with its own /tmp.
if [ -z "${INSTALLER_BENCH_PRIVATE:-}" ]; then
    exec unshare --mount --propagation private env INSTALLER_BENCH_PRIVATE=1 bash "$0" "$@"
fi
. "$(dirname "$0")/lib.sh"

bench=$BIN/installer-run-bench
[ -x "$bench" ] || { echo "missing $bench (configure with -DKAVRIN_INSTALLER_BENCH=ON)"; exit 1; }
mount -t tmpfs tmpfs /tmp
# BENCH_OUT may lie under the new /tmp as well; the ratios are printed.
mkdir -p "$BENCH_OUT"

# The log as dd leaves it: running status lines ended by carriage returns,
# then the records and the grower's line; 1 MB in all.
python3 - <<'PY'
import os
with open("/tmp/kavrin-installer.log", "w") as f:
    n = 0
    while f.tell() < 1 << 20:
        n += 1
        f.write(f"\r{n * 33554432} bytes ({n * 33} MB, {n * 32} MiB) copied, {n} s, 215 MB/s")
    f.write("\n12955173888 bytes (13 GB, 12 GiB) copied, 60 s, 215 MB/s\n")
    f.write("GROW part=2 start=34816 old_end=131038 new_end=2095103 disk_sectors=2097152\n")
with open("/tmp/kavrin-installer.progress", "w") as f:
    i = 0
    while f.tell() < 8192 - 64:
        f.write(f"PROGRESS {min(i, 41)} writing: {i * 50} of 12355 MiB\n")
        i += 1
    f.write("PROGRESS 42 writing: 6144 of 12355 MiB\n")
PY

rounds=${ROUNDS:-20000}
compare "poll_backend x$rounds vs reading the same bytes" \
    "$bench poll $rounds" "$bench read $rounds"
frames=${FRAMES:-200}
compare "install page redraw 1024x768 x$frames vs bare paint" \
    "$bench draw $frames" "$bench paint $frames"
