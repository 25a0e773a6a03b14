// Feeds the grower disks of any size, up to far beyond what an input can
// hold, so that real grows happen: a partition only grows up to a 1 MiB
// boundary, which no whole-image input reaches.
//
// An input is the disk size in sectors (8 bytes, little-endian, at most
// 2^40), one byte of flags, the length T of the tail (2 bytes), then the
// first bytes of the disk, of which the last T are the end of the disk
// instead; the rest of the disk reads as zeros. The tail holds a backup
// table, which is what the grower finishes an interrupted run from. With
// flag bit 0 (bit 1) set the target first seals the primary (backup)
// header and its entry array with their correct checksums, so that the
// fuzzer reaches the checks after them instead of stopping at the CRCs.
//
// Besides not crashing, a grow that succeeds must leave a backup header
// that is sealed, placed at the last sector and pointing back at the
// primary one, a backup array equal to the primary one, and a table that a
// second run finds nothing to do on.
#include "gpt.h"
#include "le_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

using gptgrow::sector_size;

constexpr std::uint64_t max_sectors = std::uint64_t{1} << 40;
constexpr std::size_t preamble = 11;
constexpr unsigned flag_seal_primary = 1, flag_seal_backup = 2;

// Header fields, at their places in the on-disk format.
constexpr std::size_t hdr_size = 12, hdr_crc = 16, hdr_my_lba = 24, hdr_other_lba = 32;
constexpr std::size_t hdr_entries_lba = 72, hdr_entry_count = 80, hdr_entry_size = 84;
constexpr std::size_t hdr_entries_crc = 88;

// A disk of SECTORS sectors holding HEAD at its start, TAIL at its end
// and zeros between them; what is written is kept by sector.
class sparse_disk final : public gptgrow::disk {
  public:
    sparse_disk(std::uint64_t sectors, std::span<const std::byte> head,
                std::span<const std::byte> tail)
        : sectors_(sectors), head_(head), tail_(tail) {}
    std::int64_t size_bytes() override { return static_cast<std::int64_t>(sectors_ * sector_size); }
    bool read_at(std::span<std::byte> buf, std::uint64_t offset) override {
        if (!inside(buf.size(), offset))
            return false;
        read_range(buf.data(), offset, buf.size());
        return true;
    }
    bool write_at(std::span<const std::byte> buf, std::uint64_t offset) override {
        // The grower checks every place before it writes there.
        if (!inside(buf.size(), offset))
            __builtin_trap();
        for (std::size_t done = 0; done < buf.size();) {
            std::uint64_t pos = offset + done;
            std::size_t within = pos % sector_size;
            std::size_t n = std::min<std::size_t>(sector_size - within, buf.size() - done);
            gptgrow::sector s;
            read_range(s.data(), pos / sector_size * sector_size, sector_size);
            std::memcpy(s.data() + within, buf.data() + done, n);
            written_[pos / sector_size] = s;
            done += n;
        }
        return true;
    }
    bool flush() override { return true; }

  private:
    bool inside(std::size_t len, std::uint64_t offset) const {
        std::uint64_t size = sectors_ * sector_size;
        return offset <= size && len <= size - offset;
    }
    // What the disk holds at [AT, AT + N): zeros, the head and tail, and the
    // sectors written over them.
    void read_range(std::byte *out, std::uint64_t at, std::size_t n) const {
        if (n == 0)
            return;
        std::memset(out, 0, n);
        copy_part(head_, 0, at, out, n);
        copy_part(tail_, sectors_ * sector_size - tail_.size(), at, out, n);
        for (auto it = written_.lower_bound(at / sector_size);
             it != written_.end() && it->first * sector_size < at + n; ++it)
            copy_part(it->second, it->first * sector_size, at, out, n);
    }
    // Copies the bytes of PART (which starts at byte FROM of the disk) that
    // fall into [AT, AT + N) to OUT.
    static void copy_part(std::span<const std::byte> part, std::uint64_t from, std::uint64_t at,
                          std::byte *out, std::size_t n) {
        std::uint64_t lo = std::max(at, from), hi = std::min(at + n, from + part.size());
        if (lo < hi)
            std::memcpy(out + (lo - at), part.data() + (lo - from), hi - lo);
    }

    std::uint64_t sectors_;
    std::span<const std::byte> head_, tail_;
    std::map<std::uint64_t, gptgrow::sector> written_;
};

// Gives the header at LBA and its entry array their checksums, as far as
// the header's own fields allow.
void seal(sparse_disk &d, std::uint64_t lba) {
    gptgrow::sector h;
    if (!d.read_at(h, lba * sector_size))
        return;
    std::uint64_t count = gptgrow::load32(h, hdr_entry_count);
    std::uint64_t size = gptgrow::load32(h, hdr_entry_size);
    std::uint64_t entries_lba = gptgrow::load64(h, hdr_entries_lba);
    if (count <= gptgrow::max_entries && size <= gptgrow::max_entry_size &&
        entries_lba < max_sectors) {
        std::vector<std::byte> entries(count * size);
        if (d.read_at(entries, entries_lba * sector_size))
            gptgrow::store32(h, hdr_entries_crc, gptgrow::crc32(entries));
    }
    std::uint64_t header_size = gptgrow::load32(h, hdr_size);
    if (header_size >= hdr_crc + 4 && header_size <= sector_size) {
        gptgrow::store32(h, hdr_crc, 0);
        gptgrow::store32(h, hdr_crc, gptgrow::crc32(std::span(h).first(header_size)));
    }
    d.write_at(h, lba * sector_size);
}

bool sealed(gptgrow::sector h) {
    std::uint64_t size = gptgrow::load32(h, hdr_size);
    if (std::memcmp(h.data(), "EFI PART", 8) != 0 || size < hdr_crc + 4 || size > sector_size)
        return false;
    std::uint32_t crc = gptgrow::load32(h, hdr_crc);
    gptgrow::store32(h, hdr_crc, 0);
    return gptgrow::crc32(std::span(h).first(size)) == crc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < preamble)
        return 0;
    const auto *bytes = reinterpret_cast<const std::byte *>(data);
    std::span<const std::byte> pre(bytes, preamble), image(bytes + preamble, size - preamble);
    std::size_t tail_size =
        std::to_integer<std::size_t>(pre[9]) | std::to_integer<std::size_t>(pre[10]) << 8;
    std::span<const std::byte> tail = image.last(std::min(tail_size, image.size()));
    std::span<const std::byte> head = image.first(image.size() - tail.size());
    std::uint64_t least = (std::max(head.size(), tail.size()) + sector_size - 1) / sector_size;
    std::uint64_t sectors =
        std::clamp(gptgrow::load64(pre, 0), std::max<std::uint64_t>(least, 1), max_sectors);
    sparse_disk d(sectors, head, tail);
    unsigned flags = std::to_integer<unsigned>(bytes[8]);
    if (flags & flag_seal_primary)
        seal(d, 1);
    if (flags & flag_seal_backup)
        seal(d, sectors - 1);

    gptgrow::grow_plan plan;
    if (gptgrow::plan_grow(d, plan) != gptgrow::status::ok)
        return 0;
    const std::uint64_t last = plan.where.last_sector;
    const std::uint64_t backup_entries = plan.where.backup_entries_lba;
    const std::uint64_t primary_entries = plan.primary_entries_lba;
    const std::size_t entries_bytes = plan.entries_bytes;
    if (gptgrow::apply_grow(d, plan) != gptgrow::status::ok)
        __builtin_trap();

    gptgrow::sector backup;
    if (!d.read_at(backup, last * sector_size) || !sealed(backup) ||
        gptgrow::load64(backup, hdr_my_lba) != last ||
        gptgrow::load64(backup, hdr_other_lba) != 1 ||
        gptgrow::load64(backup, hdr_entries_lba) != backup_entries)
        __builtin_trap();
    std::vector<std::byte> a(entries_bytes), b(entries_bytes);
    if (!d.read_at(a, primary_entries * sector_size) ||
        !d.read_at(b, backup_entries * sector_size) || a != b)
        __builtin_trap();
    gptgrow::grow_plan again;
    if (gptgrow::plan_grow(d, again) != gptgrow::status::nothing_to_do)
        __builtin_trap();
    return 0;
}
