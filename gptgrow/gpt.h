// Growing the last partition of a GUID Partition Table to the end of its disk.
//
// The operations here never print and never exit: they return a status,
// which the command line turns into its message and exit code. The disk is
// reached through the small `disk` interface so that the write order and
// every failure can be exercised without a real device.
#pragma once

#include "unique_fd.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace gptgrow {

// Sectors are always taken as 512 bytes, whatever the device reports.
constexpr std::uint64_t sector_size = 512;

// Limits of a header this program is willing to trust.
constexpr std::uint32_t min_header_size = 92;
constexpr std::uint32_t max_header_size = 512;
constexpr std::uint32_t min_entry_size = 128;
constexpr std::uint32_t max_entry_size = 1024;
constexpr std::uint32_t min_entries = 1;
constexpr std::uint32_t max_entries = 1024;

// The partition grows up to just before a boundary of this many sectors.
constexpr std::uint64_t alignment_sectors = 2048;

// The protective MBR's record counts sectors in 32 bits; a larger disk is
// marked with the all-ones value.
constexpr std::uint32_t mbr_max_sectors = 0xFFFFFFFF;

enum class status {
    ok,
    nothing_to_do,
    no_size,
    cannot_read_header,
    no_gpt,
    unreasonable_header,
    header_crc_wrong,
    cannot_read_entries,
    entries_crc_wrong,
    no_partitions,
    disk_too_small,
    cannot_write_backup_entries,
    cannot_write_backup_header,
    cannot_write_primary_entries,
    cannot_write_primary_header,
    cannot_write_mbr,
    fsync_failed,
};

// The text reported for a status (empty for ok and nothing_to_do).
std::string_view message(status s);

// IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial value all
// ones, final inversion), as used by both headers and entry arrays.
std::uint32_t crc32(std::span<const std::byte> data);

// Where the structures go on a disk of DISK_SECTORS sectors whose entry array
// has ENTRIES entries of ENTRY_SIZE bytes.
struct layout {
    std::uint64_t entry_sectors;      // E: sectors one entry array occupies
    std::uint64_t last_sector;        // new LBA of the backup header
    std::uint64_t backup_entries_lba; // new LBA of the backup entry array
    std::uint64_t new_last_usable;    // last LBA a partition may use
    std::uint64_t target_end;         // where the grown partition ends
};

// Needs DISK_SECTORS > E + 2, which a disk that holds its own primary table
// always satisfies.
layout derive_layout(std::uint64_t disk_sectors, std::uint32_t entries, std::uint32_t entry_size);

// The sector count to put in the protective MBR's first record.
std::uint32_t mbr_sector_count(std::uint64_t disk_sectors);

// A whole disk or disk image. Reads and writes succeed only when complete.
class disk {
  public:
    virtual ~disk() = default;
    // Size in bytes as seeking to the end reports it (negative on failure).
    virtual std::int64_t size_bytes() = 0;
    virtual bool read_at(std::span<std::byte> buf, std::uint64_t offset) = 0;
    virtual bool write_at(std::span<const std::byte> buf, std::uint64_t offset) = 0;
    virtual bool flush() = 0;
};

// A disk reached through a file descriptor: a block device or an image file.
class fd_disk final : public disk {
  public:
    explicit fd_disk(kavrin::unique_fd fd) : fd_(std::move(fd)) {}
    std::int64_t size_bytes() override;
    bool read_at(std::span<std::byte> buf, std::uint64_t offset) override;
    bool write_at(std::span<const std::byte> buf, std::uint64_t offset) override;
    bool flush() override;

  private:
    kavrin::unique_fd fd_;
};

using sector = std::array<std::byte, sector_size>;

// What growing will do, worked out from the primary structures alone.
struct grow_plan {
    unsigned part = 0; // 1-based number of the chosen entry
    std::uint64_t start = 0;
    std::uint64_t old_end = 0;
    std::uint64_t new_end = 0;
    std::uint64_t disk_sectors = 0;
    layout where{};
    std::uint64_t primary_entries_lba = 0;
    sector header{}; // the primary header as read
    std::unique_ptr<std::byte[]> entries;
    std::size_t entries_bytes = 0;
    // The primary entries failed their CRC and ENTRIES are the backup's,
    // found whole at the last sector and agreeing with the primary header.
    bool from_backup = false;
};

// Reads and checks the primary header and entry array and decides what to
// do. When the primary entries fail their CRC, a valid backup at the last
// sector that agrees with the primary header on the disk's identity and
// layout stands in for them (an earlier run was stopped half-way). Returns
// ok with PLAN filled in, nothing_to_do, or the error; PLAN is left alone
// unless the result is ok. Nothing is written.
status plan_grow(disk &d, grow_plan &plan);

// Carries out PLAN: the backup entry array and header first, flushed, then
// the primary ones, then a pure protective MBR, then a flush. Stops at the
// first failed write.
status apply_grow(disk &d, grow_plan &plan);

} // namespace gptgrow
