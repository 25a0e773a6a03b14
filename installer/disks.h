// The disk table: the whole disks the installer can offer as targets, read
// from /sys/block, with the boot medium and disks too small for the image
// marked as not selectable, and the partition summary of one disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer.h"

enum disk_state { disk_usable = 0, disk_boot = 1, disk_too_small = 2 };

// Where the scan looks; the defaults are the system's own files.
struct disk_sources {
    const char *sys_block = "/sys/block";
    const char *mounts = "/proc/mounts";
};

// scan_disks on other files: rebuilds the table, keeping the selection by
// name when that disk is still there and usable.
void scan_disks_in(const disk_sources &src);

// True when sel names a usable record.
bool disk_selected();

constexpr std::size_t human_size = 40;

// The partition summary of one disk, at most max_part_lines lines, from
// the given directory and blkid program; returns the number of lines.
int partition_summary_in(const char *sys_block, const char *blkid, const disk &d,
                         char lines[max_part_lines][part_line_size]);

// The label and type of one line of blkid output, "" when absent:
// "LABEL  TYPE", or whichever exists.
void blkid_info(std::string_view line, char *out, std::size_t size);

// Copies text into a fixed buffer, cut so that it fits with its terminator
// and never inside a UTF-8 sequence (a cut sequence would not draw).
void set_text(char *dst, std::size_t size, std::string_view src);
template <std::size_t N>
void set_text(char (&dst)[N], std::string_view src) {
    set_text(dst, N, src);
}
// The longest prefix of at most MAX bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t max);
