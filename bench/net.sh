# kavrin-net against ip on a network namespace with 8 interfaces, each pair
# asking for the same thing: the whole status report against ip's dump of
# every interface's link and addresses and the default route (one ip
# process, as ours is one), and one interface's address against ip's
# addresses of that one interface. Run through bench/run; $BIN holds the
# release-built programs.
#
# The script sets the namespace up, then runs itself inside it, so that the
# timings hold the programs alone and not the cost of entering it.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ "${1:-}" = --inside ]; then
    batch=$BENCH_OUT/net-status.batch
    printf 'addr show\nroute show default\n' >"$batch"
    # Both sides must find what they are asked for, or the pair compares
    # a failure.
    [ "$("$BIN/kavrin-net" get address eth1)" = 10.50.1.2/24 ]
    ip -j addr show dev eth1 | grep -q '"local":"10.50.1.2"'
    compare "status --json, all 8 interfaces (links, addresses, routes, DNS) vs ip -j -batch: addr show + route show default" \
        "$BIN/kavrin-net status --json" "ip -j -batch $batch"
    compare "get address eth1, one interface vs ip -j addr show dev eth1" \
        "$BIN/kavrin-net get address eth1" "ip -j addr show dev eth1"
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
