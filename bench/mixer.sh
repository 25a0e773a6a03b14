# kavrin-mixer status --json against a peer making the same requests, on
# both back ends: with a real PulseAudio server (null devices), the pactl
# queries the status runs, from one shell; with the kernel devices'
# stand-in bound over /dev, a plain C program making the same device
# requests (bench/mixer_kernel_peer.c). Run through bench/run as root; $BIN
# holds the release-built programs (with mixer-standin).
#
# The script builds its world in a private mount namespace, then runs the
# timings there, so that they hold the programs alone.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# What `status --json` asks the server, as one shell would run it. Ours
# runs each query through its own shell (the C library's pipe call).
peer="sh -c 'LC_ALL=C pactl info >/dev/null 2>&1; LC_ALL=C pactl get-sink-volume @DEFAULT_SINK@ >/dev/null; LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@ >/dev/null; LC_ALL=C pactl info >/dev/null; LC_ALL=C pactl get-source-volume @DEFAULT_SOURCE@ >/dev/null'"

# The fields both sides report must agree, or they did not do the same work.
same_report() {
    local ours theirs
    ours=$("$BIN/kavrin-mixer" status --json | sed 's/,"output":"[^"]*"//')
    theirs=$("$1")
    [ "$ours" = "$theirs" ] || { printf 'mixer: different reports:\n%s\n%s\n' "$ours" "$theirs"; exit 1; }
}

case "${1:-}" in
--pulse)
    "$BIN/kavrin-mixer" status --json | grep -q '"backend":"pulse"'
    compare "status --json, pulse back end vs its 5 pactl queries from one sh" \
        "$BIN/kavrin-mixer status --json" "$peer"
    exit 0
    ;;
--kernel)
    same_report "$2"
    compare "status --json, kernel back end vs the same device requests from a plain C program" \
        "$BIN/kavrin-mixer status --json" "$2"
    exit 0
    ;;
--ns)
    dir=$2
    pids=()
    cleanup() {
        for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
        wait
    }
    trap cleanup EXIT
    mkdir -p "$dir/fs" "$dir/up" "$dir/work" "$dir/run" "$dir/home" "$dir/config"
    "$BIN/mixer-standin" "$dir/fs" &
    pids+=($!)
    while [ ! -e "$dir/fs/ctl" ]; do sleep 0.01; done
    mount -t overlay overlay -o "lowerdir=/dev,upperdir=$dir/up,workdir=$dir/work" /dev
    mkdir -p /dev/snd
    for f in mixer dsp snd/controlC0; do
        : >"/dev/$f"
        mount --bind "$dir/fs/${f#snd/}" "/dev/$f"
    done
    export XDG_RUNTIME_DIR=$dir/run HOME=$dir/home XDG_CONFIG_HOME=$dir/config
    export PULSE_SERVER=unix:$dir/pulse.sock
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse.sock" \
        -L "module-null-sink sink_name=speakers" -L "module-null-source source_name=mic" \
        >/dev/null 2>&1 &
    pids+=($!)
    until pactl info >/dev/null 2>&1; do sleep 0.01; done
    BENCH_OUT=$BENCH_OUT bash "$here/mixer.sh" --pulse
    KAVRIN_MIXER_KERNEL=1 BENCH_OUT=$BENCH_OUT bash "$here/mixer.sh" --kernel "$dir/kernel-peer"
    exit 0
    ;;
esac

dir=$BENCH_OUT/mixer
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
cc -O2 -o "$dir/kernel-peer" "$here/mixer_kernel_peer.c"
BENCH_OUT=$BENCH_OUT unshare --mount --propagation private bash "$here/mixer.sh" --ns "$dir"
