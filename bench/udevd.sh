# kavrin-udevd: events per second through the message handler, and real
# kernel events end to end (1000 veth pairs created and deleted in a user
# namespace), each against the same work without the daemon's logic.
# Needs the bench programs: configure with -DKAVRIN_UDEVD_BENCH=ON.
#
# The handler writes the fixed paths /run/udev and /dev, so the whole script
# runs in a private mount namespace with tmpfs over both.
if [ -z "${UDEVD_BENCH_PRIVATE:-}" ]; then
    exec unshare --mount --propagation private env UDEVD_BENCH_PRIVATE=1 bash "$0" "$@"
fi
. "$(dirname "$0")/lib.sh"

work=$BENCH_OUT/udevd
mkdir -p "$work/olddev"
# The end-to-end part runs as an unprivileged uid, which must reach the files.
chmod 755 "$BENCH_OUT" "$work"
mount --bind /dev "$work/olddev"
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev
touch /dev/null
mount --bind "$work/olddev/null" /dev/null

for p in udevd-handler-bench udevd-nsrun kavrin-udevd; do
    [ -x "$BIN/$p" ] || { echo "missing $BIN/$p (configure with -DKAVRIN_UDEVD_BENCH=ON)"; exit 1; }
done

# A fixture sysfs tree for the handler: a graphics card and a USB keyboard
# below PCI, a partition and a network interface.
sys=$work/sys
dev() { # dev PATH SUBSYSTEM
    mkdir -p "$sys/devices/$1" "$sys/class/$2"
    : >"$sys/devices/$1/uevent"
    ln -sfn "$sys/class/$2" "$sys/devices/$1/subsystem"
}
dev pci0000:00/0000:00:02.0 pci
dev pci0000:00/0000:00:02.0/drm/card0 drm
dev pci0000:00/0000:00:14.0 pci
dev pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0 usb
kbd=pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/input/input5
dev $kbd input
dev $kbd/event5 input
mkdir -p "$sys/devices/$kbd/capabilities"
echo 120013 >"$sys/devices/$kbd/capabilities/ev"
echo "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe" \
    >"$sys/devices/$kbd/capabilities/key"
echo 0 >"$sys/devices/$kbd/capabilities/rel"
echo 0 >"$sys/devices/$kbd/capabilities/abs"
dev pci0000:00/0000:00:17.0 pci
dev pci0000:00/0000:00:17.0/ata1/block/sda/sda1 block
dev virtual/net/d0 net
echo 2 >"$sys/devices/virtual/net/d0/ifindex"
echo '/dev/sda1: UUID="0a1b-2c3d" LABEL="Root" TYPE="ext4"' >"$sys/fsprobe"

rounds=5000
for mode in handler minimal; do
    "$BIN/udevd-handler-bench" $mode $rounds "$sys"
done
compare "handler, $((rounds * 8)) events vs minimal file-operation loop" \
    "$BIN/udevd-handler-bench handler $rounds $sys" \
    "$BIN/udevd-handler-bench minimal $rounds $sys"

# Real kernel events: create and delete veth pairs in batches of 50, with
# the daemon running (waiting after each batch until it has written or
# removed the records), or with a minimal receive loop making the same file
# operations in its place; the two take turns (daemon, minimal, daemon,
# ...) and each pair of runs gives one ratio. The wall time is mostly the
# kernel's and ip's, so the figure that tells the two apart is the
# receiver's own CPU time (from /proc/PID/schedstat). A run with neither
# shows the kernel's and ip's own cost.
cat >"$work/veth.sh" <<'SH'
mode=$1 pairs=$2 bin=$3 batch=50
count() { set -- /run/udev/data/n*; [ -e "$1" ] && echo $# || echo 0; }
settle() { # settle WANT: wait for the daemon, at most 10 s
    local i=0
    while [ "$(count)" != "$1" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
    [ "$(count)" = "$1" ] || { echo "lost events: $(count) records, expected $1" >&2; exit 1; }
}
if [ "$mode" != none ]; then
    mkfifo /run/report
    if [ "$mode" = daemon ]; then
        "$bin/kavrin-udevd" --foreground >/run/report &
    else
        "$bin/udevd-handler-bench" receiver >/run/report &
    fi
    daemon=$!
    read -r line </run/report
fi
made=0
while [ $made -lt "$pairs" ]; do
    for i in $(seq $made $((made + batch - 1))); do
        echo "link add a$i numtxqueues 1 numrxqueues 1 type veth peer name b$i numtxqueues 1 numrxqueues 1"
    done | ip -batch -
    made=$((made + batch))
    [ "$mode" != none ] && settle $((made * 2))
done
gone=0
while [ $gone -lt "$pairs" ]; do
    for i in $(seq $gone $((gone + batch - 1))); do echo "link del a$i"; done | ip -batch -
    gone=$((gone + batch))
    [ "$mode" != none ] && settle $(((pairs - gone) * 2))
done
if [ "$mode" != none ]; then
    read -r ns _ </proc/$daemon/schedstat
    echo "receiver CPU ns: $ns" >&2
    kill $daemon
    wait $daemon 2>/dev/null || true
fi
exit 0
SH
pairs=${UDEVD_VETH_PAIRS:-250}
rounds=${UDEVD_VETH_ROUNDS:-3}
# Each pair makes 12 kernel events: an add and a remove for each of the two
# interfaces and for each of their two queues (counted once with a plain
# netlink listener).
events=$((pairs * 12))
veth_run() { # veth_run MODE: prints the run's wall and the receiver's CPU seconds
    local start end cpu
    start=$(date +%s%N)
    "$BIN/udevd-nsrun" bash "$work/veth.sh" "$1" $pairs "$BIN" 2>"$work/veth.err" ||
        { cat "$work/veth.err" >&2; return 1; }
    end=$(date +%s%N)
    cpu=$(sed -n 's/^receiver CPU ns: //p' "$work/veth.err")
    echo "$((end - start)) ${cpu:-0}" | awk '{ printf "%.6f %.6f\n", $1 / 1e9, $2 / 1e9 }'
}
set -- $(veth_run none)
echo "veth pairs, neither: $pairs pairs ($events events) created and deleted in $1 s"
: >"$work/veth.pairs"
for _ in $(seq "$rounds"); do
    echo "$(veth_run daemon) $(veth_run minimal)" >>"$work/veth.pairs"
done
python3 "$BENCH_LIB_DIR/pairbench.py" --pairs \
    "$pairs veth pairs ($events kernel events) end to end, daemon vs minimal receive loop" \
    "$work/veth.pairs" "CPU time here is the receiver's own, not ip's or the kernel's"
sort -n -k2 "$work/veth.pairs" | awk -v e=$events '{ c[NR] = $2 } END {
    m = c[int((NR + 1) / 2)]; if (m > 0) printf "daemon: %d events per CPU second, end to end (median run)\n", e / m }'
peak_rss "kavrin-udevd coldplug" "$BIN/udevd-nsrun" "$BIN/kavrin-udevd" --coldplug-only
