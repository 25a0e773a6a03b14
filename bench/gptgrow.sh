# Growing the root partition of a 64 MiB system image written onto a 64 GiB
# disk (a sparse image), against the peer tool doing the same job in one
# run: moving the backup structures to the end (-e), then recreating the
# last partition with its start, type, unique GUID and the end ours picks.
# Before timing, both results are checked to be the same bytes. Every timed
# run starts from a fresh copy of the written image.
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
sh -c "$prepare"
end=$("$BIN/kavrin-gptgrow" "$img" | sed -n 's/.* new_end=\([0-9]*\).*/\1/p')
cp --sparse=always "$img" "$work/ours.img"
peer="sgdisk -e -d 2 -n 2:$start:$end -t 2:8300 -u 2:$guid $img"
sh -c "$prepare"
$peer >/dev/null
# Both write the same primary table (MBR, header, entries) and backup
# (entries, header), except that the peer also sets the protective
# record's ending CHS address (bytes 451-453), which ours leaves alone.
same() { # same OFFSET LENGTH: the two images agree on those bytes
    cmp -s -i "$1" -n "$2" "$work/ours.img" "$img"
}
disk=$((64 << 30))
same 0 451 && same 454 $((34 * 512 - 454)) && same $((disk - 33 * 512)) $((33 * 512)) ||
    { echo "gptgrow: ours and the peer wrote different tables"; exit 1; }
rm -f "$work/ours.img"

echo "# The peer syncs the whole machine and then pauses for a second after"
echo "# writing, so its wall time, and the wall ratio below, are dominated by"
echo "# that pause, not by the table work; the CPU time is the fair figure."
compare "grow 64 GiB image vs sgdisk (wall: peer's own 1 s pause dominates)" \
    "$BIN/kavrin-gptgrow $img" "$peer" "$prepare"

# The same, with the peer's sync() and sleep() made no-ops by a preloaded
# library, so that both wall times hold the work alone.
cc -O2 -shared -fPIC -o "$work/nopause.so" "$(dirname "$0")/nopause.c"
compare "grow 64 GiB image vs sgdisk with its sync and pause skipped" \
    "$BIN/kavrin-gptgrow $img" "LD_PRELOAD=$work/nopause.so $peer" "$prepare"

sh -c "$prepare"
peak_rss "kavrin-gptgrow on a 64 GiB image" "$BIN/kavrin-gptgrow" "$img"
rm -f "$img" "$template"
