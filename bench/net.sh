# kavrin-net against `ip -j addr show` on a network namespace with 8
# interfaces. Run through bench/run; $BIN holds the release-built programs.
#
# The script sets the namespace up, then runs itself inside it, so that the
# timings hold the programs alone and not the cost of entering it.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ "${1:-}" = --inside ]; then
    compare "status --json (8 interfaces)" "$BIN/kavrin-net status --json" "ip -j addr show"
    # One interface's address against the peer's report of that interface.
    compare "get address eth0" "$BIN/kavrin-net get address eth0" "ip -j addr show dev eth0"
    exit 0
fi

ns=kavrin-bench-net-$$
# The kernel's own control files are not on this machine; an empty
# directory stands in so that the tool reads nothing of the host's.
proc=$(mktemp -d)
cleanup() {
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$proc"
}
trap cleanup EXIT
ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
# lo, three veth pairs and a bridge: eight interfaces.
for i in 0 1 2; do
    in_ns ip link add "peer$i" type veth peer name "eth$i"
    in_ns ip link set "eth$i" up
    in_ns ip link set "peer$i" up
    in_ns ip addr add "10.50.$i.2/24" dev "eth$i"
    in_ns ip -6 addr add "fd00:50:$i::2/64" dev "eth$i" nodad
done
in_ns ip link add br0 type bridge
in_ns ip route add default via 10.50.0.1

KAVRIN_NETCTL_PROC=$proc KAVRIN_NETCTL_DIR=$proc BENCH_OUT=$BENCH_OUT \
    in_ns bash "$here/net.sh" --inside
