# kavrin-net against `ip -j addr show` on a namespace with 8 interfaces.
# Sourced through bench/run; $BIN holds the release-built programs.
. "$(dirname "$0")/lib.sh"

ns=kavrin-bench-net-$$
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
# Three veth pairs, a bridge and lo: eight interfaces.
for i in 0 1 2; do
    in_ns ip link add "peer$i" type veth peer name "eth$i"
    in_ns ip link set "eth$i" up
    in_ns ip link set "peer$i" up
    in_ns ip addr add "10.50.$i.2/24" dev "eth$i"
    in_ns ip -6 addr add "fd00:50:$i::2/64" dev "eth$i" nodad
done
in_ns ip link add br0 type bridge
in_ns ip route add default via 10.50.0.1

# The kernel's own control files are not on this machine; an empty
# directory stands in so that the tool reads nothing from the host.
proc=$(mktemp -d)
trap 'cleanup; rm -rf "$proc"' EXIT
export KAVRIN_NETCTL_PROC=$proc KAVRIN_NETCTL_DIR=$proc

compare "status --json (8 interfaces)" \
    "ip netns exec $ns $BIN/kavrin-net status --json" \
    "ip netns exec $ns ip -j addr show"
compare "get address eth0" \
    "ip netns exec $ns $BIN/kavrin-net get address eth0" \
    "ip netns exec $ns ip -j addr show"
