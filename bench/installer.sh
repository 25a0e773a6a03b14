# kavrin-installer: what drawing the pages costs. First the median time of
# one frame of every page at 1024x768 and 1920x1080 (the screenshot mode's
# sample state, English), measured inside the program; then whole runs of
# frames against the same number of bare cairo frames (the cached
# background with the card on it copied, no text: the floor of any frame of
# this window);
# then the whole screenshot run, 98 pictures, against cairo alone writing
# 98 PNG files of the bare frame at the same size, which is mostly the PNG
# encoding that any screenshot costs.
# Needs the bench program: configure with -DKAVRIN_INSTALLER_BENCH=ON.
. "$(dirname "$0")/lib.sh"

bench=$BIN/installer-ui-bench
[ -x "$bench" ] || { echo "missing $bench (configure with -DKAVRIN_INSTALLER_BENCH=ON)"; exit 1; }
export KAVRIN_INSTALLER_DATA=$(cd "$(dirname "$0")/.." && pwd)/installer
names=(lang welcome disk confirm install done error)
frames=${FRAMES:-40}

for size in 1024x768 1920x1080; do
    w=${size%x*} h=${size#*x}
    line="frame at $size, ms:"
    for p in 0 1 2 3 4 5 6; do
        line+=" ${names[$p]} $("$bench" time $p "$w" "$h" "$frames")"
    done
    echo "$line"
done

for size in 1024x768 1920x1080; do
    w=${size%x*} h=${size#*x}
    compare "confirm page x$frames at $size vs bare cairo frames" \
        "$bench frames 3 $w $h $frames" "$bench paint $w $h $frames"
done

shots=$BENCH_OUT/installer-shots
mkdir -p "$shots"
RUNS=${SHOT_RUNS:-3} compare "screenshot run, 98 pictures at 1024x768, vs cairo writing 98 PNGs" \
    "$BIN/kavrin-installer --shot $shots 1024 768" "$bench png $shots 1024 768"
rm -rf "$shots"
