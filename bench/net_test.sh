# `kavrin-net test` on a working path against the same four steps done by
# `ping -c1`, `getent hosts` and `curl -I`, run in turn (ours, peer, ours,
# peer, ...) with the ratio taken pair by pair; then the time of the test's
# worst case, where every wait runs out, against its bound. Run through
# bench/run; $BIN holds the release-built programs.
#
# A client namespace and a router namespace joined by a veth pair; the
# router runs dnsmasq for test.domain, Python's http.server, and silent DNS
# and web servers from the test peers.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

client=kavrin-bench-client-$$
router=kavrin-bench-router-$$
proc=$BENCH_OUT/net_test/proc
work=$BENCH_OUT/net_test/work
mkdir -p "$proc" "$work"
cleanup() {
    # ip netns exec forks, so the servers are found by their namespace.
    ip netns pids "$router" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$client" 2>/dev/null || true
    ip netns del "$router" 2>/dev/null || true
    rm -rf "$proc" "$work" "/etc/netns/$client"
    rmdir /etc/netns 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$client"
ip netns add "$router"
in_client() { ip netns exec "$client" "$@"; }
in_router() { ip netns exec "$router" "$@"; }
in_client ip link set lo up
in_router ip link set lo up
in_client ip link add eth0 type veth peer name r0 netns "$router"
in_client ip link set eth0 up
in_client ip addr add 10.30.0.2/24 dev eth0
in_client ip route add default via 10.30.0.1
in_client sysctl -qw net.ipv4.ping_group_range="0 2147483647"
in_router ip link set r0 up
for a in 1 7 8 9; do in_router ip addr add "10.30.0.$a/24" dev r0; done
in_router ip addr add 10.30.0.80/24 dev r0

echo "10.30.0.1 www.test.domain" >"$work/hosts"
echo "10.30.0.80 slow.test.domain" >>"$work/hosts"
in_router dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --addn-hosts="$work/hosts" --local=/test.domain/ --listen-address=10.30.0.1 \
    --bind-interfaces --pid-file= --user=root >/dev/null 2>&1 &
in_router python3 -m http.server 80 --bind 10.30.0.1 --directory "$work" >/dev/null 2>&1 &
peers="$here/../net/tests/peers.py"
for a in 7 8 9; do
    in_router python3 "$peers" dns "10.30.0.$a" silent >/dev/null 2>&1 &
done
in_router python3 "$peers" http 10.30.0.80 silent >/dev/null 2>&1 &
for listen in "-lun src 10.30.0.1:53" "-ltn src 10.30.0.1:80" "-lun src 10.30.0.9:53" \
    "-ltn src 10.30.0.80:80"; do
    for _ in $(seq 1000); do
        [ -n "$(in_router ss -H $listen)" ] && break
        sleep 0.01
    done
done

# The kernel's own files: the managed card is static, DNS is the router.
printf 'ipv4=static\n' >"$proc/netctl"
printf 'nameserver 10.30.0.1\n' >"$proc/resolv.conf"
# getent and curl read the resolver from /etc/resolv.conf, which ip netns
# exec replaces with this one.
mkdir -p "/etc/netns/$client"
printf 'nameserver 10.30.0.1\n' >"/etc/netns/$client/resolv.conf"
export KAVRIN_NETCTL_PROC=$proc KAVRIN_NETCTL_DIR=$work

ours="$BIN/kavrin-net test www.test.domain"
peer="ping -c1 -W1 10.30.0.1 >/dev/null && getent hosts www.test.domain >/dev/null && curl -sI http://www.test.domain/ >/dev/null"
in_client $ours >/dev/null || { echo "the working path does not work"; exit 1; }
in_client sh -c "$peer" || { echo "the peers fail on the working path"; exit 1; }

in_client python3 "$BENCH_LIB_DIR/pairbench.py" \
    "test, working path vs ping -c1, getent hosts and curl -I in turn" "$ours" "$peer"

# Every wait runs out: a router that ignores pings (3 s), three silent DNS
# servers before the one that answers (3 s each), a web server that
# accepts and never answers (6 s). The bound of those waits is 18 s; the
# test's whole bound (4 silent servers' worth of DNS and 12 s of HTTP) is
# 3 + 12 + 12 = 27 s.
in_router sysctl -qw net.ipv4.icmp_echo_ignore_all=1
printf 'nameserver 10.30.0.7\nnameserver 10.30.0.8\nnameserver 10.30.0.9\nnameserver 10.30.0.1\n' \
    >"$proc/resolv.conf"
start=$(date +%s.%N)
in_client "$BIN/kavrin-net" test slow.test.domain >/dev/null || true
end=$(date +%s.%N)
python3 -c "print(f'test, every wait runs out: {($end - $start):.3f} s (waits 18 s, bound 27 s)')"

# Four silent DNS servers: nothing answers, so the test ends after 3 + 12 s.
printf 'nameserver 10.30.0.7\nnameserver 10.30.0.8\nnameserver 10.30.0.9\nnameserver 10.30.0.9\n' \
    >"$proc/resolv.conf"
start=$(date +%s.%N)
in_client "$BIN/kavrin-net" test www.test.domain >/dev/null || true
end=$(date +%s.%N)
python3 -c "print(f'test, four silent DNS servers: {($end - $start):.3f} s (bound 15 s)')"
