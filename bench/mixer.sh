# kavrin-mixer status --json against the pactl commands it runs, on both
# back ends: a real PulseAudio server with null devices, and the kernel
# devices' stand-in bound over /dev. Run through bench/run as root; $BIN
# holds the release-built programs (with mixer-standin).
#
# The script builds its world in a private mount namespace, then runs the
# timings there, so that they hold the programs alone.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# What `status --json` asks the server, as one shell would run it.
peer="sh -c 'LC_ALL=C pactl info >/dev/null 2>&1; LC_ALL=C pactl get-sink-volume @DEFAULT_SINK@ >/dev/null; LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@ >/dev/null; LC_ALL=C pactl info >/dev/null; LC_ALL=C pactl get-source-volume @DEFAULT_SOURCE@ >/dev/null'"

case "${1:-}" in
--pulse)
    compare "status --json (pulse back end)" "$BIN/kavrin-mixer status --json" "$peer"
    exit 0
    ;;
--kernel)
    compare "status --json (kernel back end)" "$BIN/kavrin-mixer status --json" "$peer"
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
    KAVRIN_MIXER_KERNEL=1 BENCH_OUT=$BENCH_OUT bash "$here/mixer.sh" --kernel
    exit 0
    ;;
esac

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
BENCH_OUT=$BENCH_OUT unshare --mount --propagation private bash "$here/mixer.sh" --ns "$dir"
