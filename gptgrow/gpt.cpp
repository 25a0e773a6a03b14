#include "gpt.h"
#include "le_fields.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

namespace gptgrow {
namespace {

// Byte offsets in a GPT header.
constexpr std::size_t hdr_signature = 0;
constexpr std::size_t hdr_size = 12;
constexpr std::size_t hdr_crc = 16;
constexpr std::size_t hdr_my_lba = 24;
constexpr std::size_t hdr_other_lba = 32;
constexpr std::size_t hdr_first_usable = 40;
constexpr std::size_t hdr_last_usable = 48;
constexpr std::size_t hdr_disk_guid = 56;
constexpr std::size_t hdr_disk_guid_size = 16;
constexpr std::size_t hdr_entries_lba = 72;
constexpr std::size_t hdr_entry_count = 80;
constexpr std::size_t hdr_entry_size = 84;
constexpr std::size_t hdr_entries_crc = 88;
constexpr std::string_view gpt_signature = "EFI PART";

// Byte offsets in a partition entry.
constexpr std::size_t ent_type_guid = 0;
constexpr std::size_t ent_guid_size = 16;
constexpr std::size_t ent_start = 32;
constexpr std::size_t ent_end = 40;

// Byte offsets in the protective MBR: four 16-byte partition records from
// byte 446, each with its type byte at offset 4.
constexpr std::size_t mbr_records = 446;
constexpr std::size_t mbr_record_size = 16;
constexpr std::size_t mbr_record_count = 4;
constexpr std::size_t mbr_record_type = 4;
constexpr std::size_t mbr_type = mbr_records + mbr_record_type;
constexpr std::size_t mbr_sectors = 458;
constexpr std::size_t mbr_sig0 = 510;
constexpr std::size_t mbr_sig1 = 511;
constexpr std::byte mbr_protective_type{0xEE};

constexpr std::uint64_t primary_header_lba = 1;

struct message_entry {
    status code;
    std::string_view text;
};

constexpr std::array<message_entry, 15> messages{{
    {status::no_size, "cannot get the disk size"},
    {status::cannot_read_header, "cannot read the GPT header"},
    {status::no_gpt, "no GPT on this disk"},
    {status::unreasonable_header, "unreasonable GPT header"},
    {status::header_crc_wrong, "primary GPT header CRC is wrong"},
    {status::cannot_read_entries, "cannot read the partition entries"},
    {status::entries_crc_wrong, "partition entry CRC is wrong"},
    {status::no_partitions, "no partitions"},
    {status::disk_too_small, "the disk is smaller than the partition table says"},
    {status::cannot_write_backup_entries, "cannot write the backup entries"},
    {status::cannot_write_backup_header, "cannot write the backup header"},
    {status::cannot_write_primary_entries, "cannot write the primary entries"},
    {status::cannot_write_primary_header, "cannot write the primary header"},
    {status::cannot_write_mbr, "cannot write the protective MBR"},
    {status::fsync_failed, "fsync failed"},
}};

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// Built by the compiler, so it exists before the program starts and costs
// nothing at run time.
constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

// The CRC of a header: its first header-size bytes with the CRC field as zero.
std::uint32_t header_crc(const sector &header, std::uint32_t size) {
    sector copy = header;
    store32(copy, hdr_crc, 0);
    return crc32(std::span<const std::byte>(copy).first(size));
}

// The header's checksum over its first SIZE bytes matches the one it holds.
bool header_crc_holds(const sector &header, std::uint32_t size) {
    return header_crc(header, size) == load32(header, hdr_crc);
}

bool has_gpt_signature(const sector &header) {
    return std::memcmp(header.data() + hdr_signature, gpt_signature.data(), gpt_signature.size()) ==
           0;
}

void seal_header(sector &header) {
    store32(header, hdr_crc, header_crc(header, load32(header, hdr_size)));
}

bool in_range(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
    return v >= lo && v <= hi;
}

bool is_empty_entry(std::span<const std::byte> entry) {
    auto type = entry.subspan(ent_type_guid, ent_guid_size);
    return std::all_of(type.begin(), type.end(), [](std::byte b) { return b == std::byte{0}; });
}

// A protective MBR and nothing else: boot signature, a first record of type
// 0xEE and three unused ones. A hybrid MBR mirrors GPT partitions in the
// other records; stretching its 0xEE record over the disk would make it
// overlap them, so it is left as it is.
bool is_pure_protective_mbr(const sector &mbr) {
    if (mbr[mbr_sig0] != std::byte{0x55} || mbr[mbr_sig1] != std::byte{0xAA} ||
        mbr[mbr_type] != mbr_protective_type)
        return false;
    for (std::size_t i = 1; i < mbr_record_count; ++i)
        if (mbr[mbr_records + i * mbr_record_size + mbr_record_type] != std::byte{0})
            return false;
    return true;
}

// Byte offset of an LBA; callers have checked that the LBA lies on the disk,
// whose size in bytes fits in 64 bits.
std::uint64_t byte_offset(std::uint64_t lba) {
    return lba * sector_size;
}

// The backup header at the last sector and its entry array, when they are
// whole and describe the same disk as PRIMARY: the same disk GUID, header
// size, first usable LBA, entry count and entry size, with the headers
// pointing at each other. On success ENTRIES holds the backup's array.
bool read_valid_backup(disk &d, const sector &primary, std::uint64_t disk_sectors,
                       std::uint64_t primary_entries_end, std::span<std::byte> entries) {
    const std::uint64_t last = disk_sectors - 1;
    sector b{};
    if (!d.read_at(b, byte_offset(last)))
        return false;
    if (!has_gpt_signature(b))
        return false;
    const std::uint32_t header_size = load32(primary, hdr_size);
    if (load32(b, hdr_size) != header_size || !header_crc_holds(b, header_size))
        return false;
    bool same_disk = std::memcmp(b.data() + hdr_disk_guid, primary.data() + hdr_disk_guid,
                                 hdr_disk_guid_size) == 0 &&
                     load64(b, hdr_first_usable) == load64(primary, hdr_first_usable) &&
                     load32(b, hdr_entry_count) == load32(primary, hdr_entry_count) &&
                     load32(b, hdr_entry_size) == load32(primary, hdr_entry_size);
    if (!same_disk || load64(b, hdr_my_lba) != last ||
        load64(b, hdr_other_lba) != primary_header_lba)
        return false;
    // The backup array lies after the primary one and before the backup
    // header; anything else is not a copy this program could have written.
    const std::uint64_t entry_sectors = (entries.size() + sector_size - 1) / sector_size;
    const std::uint64_t lba = load64(b, hdr_entries_lba);
    if (lba < primary_entries_end || lba >= last || last - lba < entry_sectors)
        return false;
    return d.read_at(entries, byte_offset(lba)) && crc32(entries) == load32(b, hdr_entries_crc);
}

// False only when sector 0 is a pure protective MBR whose record does not
// cover the disk yet: a run stopped at its last write still has that to do.
bool mbr_is_done(disk &d, std::uint64_t disk_sectors) {
    sector mbr{};
    if (!d.read_at(mbr, 0) || !is_pure_protective_mbr(mbr))
        return true;
    return load32(mbr, mbr_sectors) == mbr_sector_count(disk_sectors);
}

} // namespace

std::string_view message(status s) {
    for (const auto &m : messages)
        if (m.code == s)
            return m.text;
    return {};
}

std::uint32_t crc32(std::span<const std::byte> data) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::byte b : data)
        c = crc_table[(c ^ std::to_integer<std::uint32_t>(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

layout derive_layout(std::uint64_t disk_sectors, std::uint32_t entries, std::uint32_t entry_size) {
    layout l{};
    std::uint64_t bytes = std::uint64_t{entries} * entry_size;
    l.entry_sectors = (bytes + sector_size - 1) / sector_size;
    l.last_sector = disk_sectors - 1;
    l.backup_entries_lba = disk_sectors - l.entry_sectors - 1;
    l.new_last_usable = disk_sectors - l.entry_sectors - 2;
    std::uint64_t boundary = l.backup_entries_lba / alignment_sectors * alignment_sectors;
    // On a disk too small to hold one whole alignment unit there is no
    // boundary to grow to; no partition can end before LBA 0, so 0 leaves
    // the partition as it is instead of wrapping round to a huge end.
    l.target_end = boundary == 0 ? 0 : boundary - 1;
    return l;
}

std::uint32_t mbr_sector_count(std::uint64_t disk_sectors) {
    std::uint64_t count = disk_sectors - 1;
    return count > mbr_max_sectors ? mbr_max_sectors : static_cast<std::uint32_t>(count);
}

std::int64_t fd_disk::size_bytes() {
    return ::lseek(fd_.get(), 0, SEEK_END);
}

namespace {

// Moves the whole of BUF at OFFSET with pread or pwrite, retrying after
// interruptions and partial transfers; an offset beyond what off_t holds,
// an error or end of file is a failure.
template <typename Byte, typename Transfer>
bool transfer_all(std::span<Byte> buf, std::uint64_t offset, Transfer op) {
    constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max_offset || buf.size() > max_offset - offset)
        return false;
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = op(buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool fd_disk::read_at(std::span<std::byte> buf, std::uint64_t offset) {
    return transfer_all(buf, offset, [this](std::byte *p, std::size_t len, off_t at) {
        return ::pread(fd_.get(), p, len, at);
    });
}

bool fd_disk::write_at(std::span<const std::byte> buf, std::uint64_t offset) {
    return transfer_all(buf, offset, [this](const std::byte *p, std::size_t len, off_t at) {
        return ::pwrite(fd_.get(), p, len, at);
    });
}

bool fd_disk::flush() {
    return ::fsync(fd_.get()) == 0;
}

status plan_grow(disk &d, grow_plan &plan) {
    std::int64_t size = d.size_bytes();
    if (size < 0 || static_cast<std::uint64_t>(size) % sector_size != 0)
        return status::no_size;
    const std::uint64_t disk_sectors = static_cast<std::uint64_t>(size) / sector_size;

    grow_plan p;
    p.disk_sectors = disk_sectors;
    if (!d.read_at(p.header, byte_offset(primary_header_lba)))
        return status::cannot_read_header;
    const sector &h = p.header;
    if (!has_gpt_signature(h))
        return status::no_gpt;
    const std::uint32_t header_size = load32(h, hdr_size);
    const std::uint32_t entry_count = load32(h, hdr_entry_count);
    const std::uint32_t entry_size = load32(h, hdr_entry_size);
    if (!in_range(header_size, min_header_size, max_header_size) ||
        !in_range(entry_size, min_entry_size, max_entry_size) ||
        !in_range(entry_count, min_entries, max_entries))
        return status::unreasonable_header;
    if (!header_crc_holds(h, header_size))
        return status::header_crc_wrong;

    // An array placed over the MBR or the header itself cannot be rewritten
    // without destroying them.
    p.primary_entries_lba = load64(h, hdr_entries_lba);
    if (p.primary_entries_lba <= primary_header_lba)
        return status::unreasonable_header;

    // At most 1024 entries of 1024 bytes: the product fits easily. The
    // location is checked against the disk before it is turned into a byte
    // offset, so a huge LBA cannot wrap round to somewhere on the disk.
    p.entries_bytes = std::size_t{entry_count} * entry_size;
    const std::uint64_t entry_sectors = (p.entries_bytes + sector_size - 1) / sector_size;
    if (p.primary_entries_lba > disk_sectors ||
        disk_sectors - p.primary_entries_lba < entry_sectors)
        return status::cannot_read_entries;
    p.entries.reset(new (std::nothrow) std::byte[p.entries_bytes]);
    if (!p.entries)
        return status::cannot_read_entries;
    std::span<std::byte> entries(p.entries.get(), p.entries_bytes);
    if (!d.read_at(entries, byte_offset(p.primary_entries_lba)))
        return status::cannot_read_entries;
    if (crc32(entries) != load32(h, hdr_entries_crc)) {
        // A run stopped between the primary entries and the primary header
        // leaves exactly this: new entries under the old header, and a
        // complete backup at the end of the disk. The backup is the table
        // that run was writing, so the job is finished from it.
        if (!read_valid_backup(d, h, disk_sectors, p.primary_entries_lba + entry_sectors, entries))
            return status::entries_crc_wrong;
        p.from_backup = true;
    }

    // The last partition is the one that ends last; on a tie the earlier
    // entry wins.
    bool found = false;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        auto entry = entries.subspan(std::size_t{i} * entry_size, entry_size);
        if (is_empty_entry(entry))
            continue;
        std::uint64_t end = load64(entry, ent_end);
        if (found && end <= p.old_end)
            continue;
        found = true;
        p.part = i + 1;
        p.start = load64(entry, ent_start);
        p.old_end = end;
    }
    if (!found)
        return status::no_partitions;

    // The primary array lies on the disk, so the disk has room for the two
    // sectors and the array the layout subtracts.
    p.where = derive_layout(disk_sectors, entry_count, entry_size);
    if (p.old_end > p.where.new_last_usable || p.start > p.where.new_last_usable)
        return status::disk_too_small;
    // A primary array reaching into the space the backup copy needs would be
    // overwritten by it.
    if (p.primary_entries_lba + entry_sectors > p.where.backup_entries_lba)
        return status::disk_too_small;

    if (!p.from_backup && load64(h, hdr_other_lba) == p.where.last_sector &&
        p.old_end >= p.where.target_end && mbr_is_done(d, disk_sectors))
        return status::nothing_to_do;

    // A partition never shrinks.
    p.new_end = std::max(p.where.target_end, p.old_end);
    // Growing over the primary array would hand the table to the partition's
    // file system.
    const std::uint64_t entries_last = p.primary_entries_lba + entry_sectors - 1;
    if (p.new_end > p.old_end && p.primary_entries_lba <= p.new_end && entries_last > p.old_end)
        return status::unreasonable_header;

    plan = std::move(p);
    return status::ok;
}

status apply_grow(disk &d, grow_plan &plan) {
    const std::uint32_t entry_size = load32(plan.header, hdr_entry_size);
    std::span<std::byte> entries(plan.entries.get(), plan.entries_bytes);
    store64(entries.subspan(std::size_t{plan.part - 1} * entry_size, entry_size), ent_end,
            plan.new_end);

    sector image = plan.header;
    store32(image, hdr_entries_crc, crc32(entries));
    store64(image, hdr_last_usable, plan.where.new_last_usable);

    sector backup = image;
    store64(backup, hdr_my_lba, plan.where.last_sector);
    store64(backup, hdr_other_lba, primary_header_lba);
    store64(backup, hdr_entries_lba, plan.where.backup_entries_lba);
    seal_header(backup);

    sector primary = image;
    store64(primary, hdr_my_lba, primary_header_lba);
    store64(primary, hdr_other_lba, plan.where.last_sector);
    seal_header(primary);

    // The backup copy goes first, and reaches the disk before the primary
    // one is touched: until it is complete the primary structures stay as
    // they were, so an interrupted run, even by a power loss, can be repeated.
    if (!d.write_at(entries, byte_offset(plan.where.backup_entries_lba)))
        return status::cannot_write_backup_entries;
    if (!d.write_at(backup, byte_offset(plan.where.last_sector)))
        return status::cannot_write_backup_header;
    if (!d.flush())
        return status::fsync_failed;
    if (!d.write_at(entries, byte_offset(plan.primary_entries_lba)))
        return status::cannot_write_primary_entries;
    if (!d.write_at(primary, byte_offset(primary_header_lba)))
        return status::cannot_write_primary_header;

    // A disk without a protective MBR keeps its sector 0 as it is.
    sector mbr{};
    if (d.read_at(mbr, 0) && is_pure_protective_mbr(mbr)) {
        store32(mbr, mbr_sectors, mbr_sector_count(plan.disk_sectors));
        if (!d.write_at(mbr, 0))
            return status::cannot_write_mbr;
    }

    if (!d.flush())
        return status::fsync_failed;
    return status::ok;
}

} // namespace gptgrow
