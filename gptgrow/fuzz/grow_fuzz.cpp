// Feeds the grower disks of any size, up to far beyond what an input can
// hold, so that real grows happen: a partition only grows up to a 1 MiB
// boundary, which no whole-image input reaches.
//
// An input is the disk size in sectors (8 bytes, little-endian, at most
// 2^40), one byte of flags, then the first bytes of the disk; the rest of
// the disk reads as zeros. With flag bit 0 set the target first seals the
// entry array and the header with their correct checksums, so that the
// fuzzer reaches the checks after them instead of stopping at the CRCs.
//
// Besides not crashing, a grow that succeeds must leave a backup header
// that is sealed, placed at the last sector and pointing back at the
// primary one, a backup array equal to the primary one, and a table that a
// second run finds nothing to do on.
#include "gpt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

using gptgrow::sector_size;

constexpr std::uint64_t max_sectors = std::uint64_t{1} << 40;
constexpr std::size_t preamble = 9;
constexpr unsigned flag_seal = 1;

// Header fields, at their places in the on-disk format.
constexpr std::size_t hdr_size = 12, hdr_crc = 16, hdr_my_lba = 24, hdr_other_lba = 32;
constexpr std::size_t hdr_entries_lba = 72, hdr_entry_count = 80, hdr_entry_size = 84;
constexpr std::size_t hdr_entries_crc = 88;

std::uint64_t load(const std::byte *p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | std::to_integer<std::uint64_t>(p[i]);
    return v;
}

void store32(std::byte *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = std::byte(v >> (8 * i) & 0xff);
}

// A disk of SECTORS sectors holding PREFIX at its start and zeros after
// it; what is written is kept by sector.
class sparse_disk final : public gptgrow::disk {
  public:
    sparse_disk(std::uint64_t sectors, std::vector<std::byte> prefix)
        : sectors_(sectors), prefix_(std::move(prefix)) {}
    std::int64_t size_bytes() override { return static_cast<std::int64_t>(sectors_ * sector_size); }
    bool read_at(std::span<std::byte> buf, std::uint64_t offset) override {
        if (!inside(buf.size(), offset))
            return false;
        for (std::size_t done = 0; done < buf.size();) {
            std::uint64_t pos = offset + done;
            std::size_t within = pos % sector_size;
            std::size_t n = std::min<std::size_t>(sector_size - within, buf.size() - done);
            sector_at(pos / sector_size, buf.data() + done, within, n);
            done += n;
        }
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
            sector_at(pos / sector_size, s.data(), 0, sector_size);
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
    void sector_at(std::uint64_t lba, std::byte *out, std::size_t within, std::size_t n) const {
        if (auto it = written_.find(lba); it != written_.end()) {
            std::memcpy(out, it->second.data() + within, n);
            return;
        }
        std::uint64_t at = lba * sector_size + within;
        std::size_t have = at < prefix_.size() ? std::min<std::size_t>(n, prefix_.size() - at) : 0;
        if (have)
            std::memcpy(out, prefix_.data() + at, have);
        std::memset(out + have, 0, n - have);
    }

    std::uint64_t sectors_;
    std::vector<std::byte> prefix_;
    std::map<std::uint64_t, gptgrow::sector> written_;
};

// Gives the entry array and the header in PREFIX their checksums, as far
// as the header's own fields place them inside it.
void seal(std::vector<std::byte> &prefix) {
    if (prefix.size() < 2 * sector_size)
        return;
    std::byte *h = prefix.data() + sector_size;
    std::uint64_t entries_lba = load(h + hdr_entries_lba, 8);
    std::uint64_t bytes = load(h + hdr_entry_count, 4) * load(h + hdr_entry_size, 4);
    if (entries_lba < prefix.size() / sector_size &&
        bytes <= prefix.size() - entries_lba * sector_size)
        store32(h + hdr_entries_crc,
                gptgrow::crc32(std::span(prefix).subspan(entries_lba * sector_size, bytes)));
    std::uint64_t size = load(h + hdr_size, 4);
    if (size >= hdr_crc + 4 && size <= sector_size) {
        store32(h + hdr_crc, 0);
        store32(h + hdr_crc, gptgrow::crc32(std::span(prefix).subspan(sector_size, size)));
    }
}

bool sealed(gptgrow::sector h) {
    std::uint64_t size = load(h.data() + hdr_size, 4);
    if (std::memcmp(h.data(), "EFI PART", 8) != 0 || size < hdr_crc + 4 || size > sector_size)
        return false;
    std::uint32_t crc = static_cast<std::uint32_t>(load(h.data() + hdr_crc, 4));
    store32(h.data() + hdr_crc, 0);
    return gptgrow::crc32(std::span(h).first(size)) == crc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < preamble)
        return 0;
    const auto *bytes = reinterpret_cast<const std::byte *>(data);
    std::vector<std::byte> prefix(bytes + preamble, bytes + size);
    std::uint64_t prefix_sectors = (prefix.size() + sector_size - 1) / sector_size;
    std::uint64_t sectors = std::clamp(load(bytes, 8), prefix_sectors, max_sectors);
    if (std::to_integer<unsigned>(bytes[8]) & flag_seal)
        seal(prefix);

    sparse_disk d(sectors, std::move(prefix));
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
        load(backup.data() + hdr_my_lba, 8) != last ||
        load(backup.data() + hdr_other_lba, 8) != 1 ||
        load(backup.data() + hdr_entries_lba, 8) != backup_entries)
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
