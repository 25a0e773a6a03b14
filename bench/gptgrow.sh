# Growing the root partition of a 64 MiB system image written onto a 64 GiB
# disk (a sparse image), against the peer tool doing the same job: moving the
# backup structures to the end with `sgdisk -e`, then recreating the last
# partition with its start, type and unique GUID and a new end. Every timed
# run starts from a fresh copy of the written image.
#
# The peer pauses for a second after each write (for the kernel to re-read
# the table), so that comparison mostly measures the pauses. The second one,
# against the peer only reading and verifying the same image, shows what the
# table work itself costs.
. "$(dirname "$0")/lib.sh"

work=$BENCH_OUT/gptgrow
mkdir -p "$work"
template=$work/system.img
img=$work/disk.img

truncate -s 0 "$template"
truncate -s 64M "$template"
sgdisk -o -n 1:2048:+16M -n 2:0:0 "$template" >/dev/null
start=$(sgdisk -i 2 "$template" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
guid=$(sgdisk -i 2 "$template" | sed -n 's/^Partition unique GUID: //p')

prepare="cp --sparse=always $template $img && truncate -s 64G $img"
peer="sgdisk -e $img >/dev/null && sgdisk -d 2 -n 2:$start:0 -t 2:8300 -u 2:$guid $img >/dev/null"

compare "grow 64 GiB image (wall clock: mostly the peer's pauses; CPU: the work)" \
    "$BIN/kavrin-gptgrow $img" "$peer" "$prepare"
compare "grow 64 GiB image vs peer verify only" "$BIN/kavrin-gptgrow $img" \
    "sgdisk -v $img" "$prepare"

sh -c "$prepare"
peak_rss "kavrin-gptgrow on a 64 GiB image" "$BIN/kavrin-gptgrow" "$img"
rm -f "$img" "$template"
