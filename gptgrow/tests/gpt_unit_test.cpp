// The grower's logic on tables built in memory: the derived values, the
// choice of entry, every refusal, and the order of the writes.
#include "gpt.h"
#include "le_fields.h"
#include "memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using gptgrow::load32;
using gptgrow::load64;
using gptgrow::status;
using gptgrow::store32;
using gptgrow::store64;

std::span<const std::byte> bytes_of(std::string_view s) {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

struct part {
    std::uint64_t start, end;
    bool used = true; // an unused entry keeps its stale LBAs but no type
};

// A primary table as an image tool leaves it on a smaller disk.
struct table {
    std::uint64_t sectors = 8192;
    std::uint32_t entries = 128;
    std::uint32_t entry_size = 128;
    std::uint32_t header_size = 92;
    std::uint64_t entries_lba = 2;
    std::uint64_t other_lba = 6100; // where the backup header sat on the image
    std::vector<part> parts{{2048, 4095}, {4096, 6000}};
    bool protective_mbr = true;
    std::byte mbr_type{0xEE};
};

memory_disk make_disk(const table &t) {
    memory_disk d;
    d.bytes.assign(t.sectors * gptgrow::sector_size, std::byte{0});
    std::span<std::byte> all(d.bytes);

    auto entries = all.subspan(t.entries_lba * 512, std::size_t{t.entries} * t.entry_size);
    for (std::size_t i = 0; i < t.parts.size(); ++i) {
        auto e = entries.subspan(i * t.entry_size, t.entry_size);
        if (t.parts[i].used)
            std::fill_n(e.begin(), 16, std::byte{0xAA});
        store64(e, 32, t.parts[i].start);
        store64(e, 40, t.parts[i].end);
        std::fill_n(e.begin() + 56, 8, std::byte{'n'});
    }

    auto h = d.sector(1);
    std::memcpy(h.data(), "EFI PART", 8);
    store32(h, 8, 0x00010000);
    store32(h, 12, t.header_size);
    store64(h, 24, 1);
    store64(h, 32, t.other_lba);
    store64(h, 40, 34);
    store64(h, 48, t.other_lba - 33);
    std::fill_n(h.begin() + 56, 16, std::byte{0x5D});
    store64(h, 72, t.entries_lba);
    store32(h, 80, t.entries);
    store32(h, 84, t.entry_size);
    store32(h, 88, gptgrow::crc32(entries));
    // Bytes past the 92 defined ones still count when the header says so.
    std::fill(h.begin() + 92, h.end(), std::byte{0x77});
    store32(h, 16, gptgrow::crc32(h.first(std::min<std::size_t>(t.header_size, 512))));

    if (t.protective_mbr) {
        auto m = d.sector(0);
        m[450] = t.mbr_type;
        store32(m, 454, 1);
        store32(m, 458, static_cast<std::uint32_t>(t.other_lba));
        m[510] = std::byte{0x55};
        m[511] = std::byte{0xAA};
    }
    return d;
}

TEST(Crc32, KnownVectors) {
    struct {
        std::string_view text;
        std::uint32_t crc;
    } const cases[] = {
        {"", 0x00000000},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gptgrow::crc32(bytes_of(c.text)), c.crc) << c.text;
    std::vector<std::byte> zeros(32);
    EXPECT_EQ(gptgrow::crc32(zeros), 0x190A55ADu);
}

TEST(Layout, DerivedValues) {
    struct {
        std::uint64_t sectors;
        std::uint32_t entries, entry_size;
        gptgrow::layout want;
    } const cases[] = {
        // The worked example: 4194304 sectors, a 16 KiB array.
        {4194304, 128, 128, {32, 4194303, 4194271, 4194270, 4192255}},
        // An array that does not fill its last sector still takes it whole.
        {4194304, 129, 128, {33, 4194303, 4194270, 4194269, 4192255}},
        {4194304, 1, 128, {1, 4194303, 4194302, 4194301, 4192255}},
        {4194304, 1024, 1024, {2048, 4194303, 4192255, 4192254, 4190207}},
        // The backup array starting right on a boundary: the partition may
        // use every sector up to it.
        {4096 + 33, 128, 128, {32, 4128, 4096, 4095, 4095}},
        // Less than one alignment unit before the backup array: no growth
        // target, and no wrap-around to a huge end.
        {1500, 128, 128, {32, 1499, 1467, 1466, 0}},
    };
    for (const auto &c : cases) {
        gptgrow::layout got = gptgrow::derive_layout(c.sectors, c.entries, c.entry_size);
        EXPECT_EQ(got.entry_sectors, c.want.entry_sectors) << c.sectors;
        EXPECT_EQ(got.last_sector, c.want.last_sector) << c.sectors;
        EXPECT_EQ(got.backup_entries_lba, c.want.backup_entries_lba) << c.sectors;
        EXPECT_EQ(got.new_last_usable, c.want.new_last_usable) << c.sectors;
        EXPECT_EQ(got.target_end, c.want.target_end) << c.sectors;
    }
}

TEST(Layout, ProtectiveMbrSectorCount) {
    constexpr std::uint64_t two_tib = std::uint64_t{1} << 32;
    struct {
        std::uint64_t sectors;
        std::uint32_t count;
    } const cases[] = {
        {2048, 2047},
        {two_tib - 1, 0xFFFFFFFE},
        {two_tib, 0xFFFFFFFF},
        {two_tib + 1, 0xFFFFFFFF},
        {two_tib + 2048, 0xFFFFFFFF},
        {std::uint64_t{1} << 40, 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gptgrow::mbr_sector_count(c.sectors), c.count) << c.sectors;
}

// Edits a header and stores its CRC again, so that only the edit is wrong.
void reseal(std::span<std::byte> header, const std::function<void(std::span<std::byte>)> &edit) {
    edit(header);
    store32(header, 16, 0);
    store32(header, 16, gptgrow::crc32(header.first(92)));
}

std::string write_at_lba(std::uint64_t lba) {
    return "write " + std::to_string(lba * 512);
}

// The backup copy is complete before the primary one is touched, and the
// flush comes last; the result is a table with nothing left to do.
TEST(Grow, WritesBackupThenPrimaryThenMbrThenFlushes) {
    memory_disk d = make_disk({});
    gptgrow::grow_plan plan;
    ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
    EXPECT_EQ(plan.part, 2u);
    EXPECT_EQ(plan.start, 4096u);
    EXPECT_EQ(plan.old_end, 6000u);
    EXPECT_EQ(plan.new_end, 6143u);
    EXPECT_EQ(plan.disk_sectors, 8192u);
    std::vector<std::byte> primary_entries(d.bytes.begin() + 2 * 512,
                                           d.bytes.begin() + 2 * 512 + 128 * 128);

    ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok);
    // The backup reaches the disk before the primary copy is touched.
    EXPECT_EQ(d.log, (std::vector<std::string>{write_at_lba(8159), write_at_lba(8191), "flush",
                                               write_at_lba(2), write_at_lba(1), write_at_lba(0),
                                               "flush"}));

    auto primary = d.sector(1), backup = d.sector(8191);
    EXPECT_EQ(load64(primary, 24), 1u);
    EXPECT_EQ(load64(primary, 32), 8191u);
    EXPECT_EQ(load64(primary, 48), 8158u);
    EXPECT_EQ(load64(primary, 72), 2u);
    EXPECT_EQ(load64(backup, 24), 8191u);
    EXPECT_EQ(load64(backup, 32), 1u);
    EXPECT_EQ(load64(backup, 40), 34u);
    EXPECT_EQ(load64(backup, 48), 8158u);
    EXPECT_EQ(load64(backup, 72), 8159u);
    for (auto h : {primary, backup}) {
        std::vector<std::byte> copy(h.begin(), h.begin() + 92);
        store32(copy, 16, 0);
        EXPECT_EQ(load32(h, 16), gptgrow::crc32(copy));
        EXPECT_EQ(h[100], std::byte{0x77}) << "the rest of the sector is kept";
    }

    std::span<const std::byte> all(d.bytes);
    auto entries = all.subspan(2 * 512, 128 * 128);
    EXPECT_TRUE(std::ranges::equal(entries, all.subspan(8159 * 512, 128 * 128)));
    EXPECT_EQ(load32(primary, 88), gptgrow::crc32(entries));
    EXPECT_EQ(load64(entries, 128 + 40), 6143u);
    // Only the chosen entry's ending LBA changed.
    store64(primary_entries, 128 + 40, 6143);
    EXPECT_TRUE(std::ranges::equal(entries, primary_entries));
    EXPECT_EQ(load32(d.sector(0), 458), 8191u);

    gptgrow::grow_plan again;
    EXPECT_EQ(gptgrow::plan_grow(d, again), status::nothing_to_do);
}

// A write that fails stops the run there with its own message: no later
// write, no flush. Failing the first write leaves every byte as it was.
TEST(Grow, FailedWriteStopsThere) {
    struct {
        int failing_write;
        status want;
        std::string_view message;
    } const cases[] = {
        {0, status::cannot_write_backup_entries, "cannot write the backup entries"},
        {1, status::cannot_write_backup_header, "cannot write the backup header"},
        {2, status::cannot_write_primary_entries, "cannot write the primary entries"},
        {3, status::cannot_write_primary_header, "cannot write the primary header"},
        {4, status::cannot_write_mbr, "cannot write the protective MBR"},
    };
    for (const auto &c : cases) {
        memory_disk d = make_disk({});
        std::vector<std::byte> before = d.bytes;
        d.failing_write = c.failing_write;
        gptgrow::grow_plan plan;
        ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
        EXPECT_EQ(gptgrow::apply_grow(d, plan), c.want) << c.message;
        EXPECT_EQ(gptgrow::message(c.want), c.message);
        // Writes up to the failed one, and the flush after the backup.
        std::size_t logged = static_cast<std::size_t>(c.failing_write + 1) + (c.failing_write >= 2);
        EXPECT_EQ(d.log.size(), logged) << c.message;
        if (c.failing_write == 0) {
            EXPECT_EQ(d.bytes, before);
        } else if (c.want != status::cannot_write_mbr) {
            EXPECT_TRUE(
                std::equal(before.begin() + 512, before.begin() + 1024, d.bytes.begin() + 512))
                << "the primary header is written last: " << c.message;
        }
    }
}

// The flush after the backup fails: the primary copy is never touched.
TEST(Grow, FailedFlushIsReported) {
    memory_disk d = make_disk({});
    std::vector<std::byte> before = d.bytes;
    d.failing_flush = true;
    gptgrow::grow_plan plan;
    ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
    EXPECT_EQ(gptgrow::apply_grow(d, plan), status::fsync_failed);
    EXPECT_EQ(gptgrow::message(status::fsync_failed), "fsync failed");
    EXPECT_EQ(d.log, (std::vector<std::string>{write_at_lba(8159), write_at_lba(8191), "flush"}));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 34 * 512, d.bytes.begin()));
}

// A run stopped after the primary entries, before the primary header: the
// next run grows from the backup when it is whole and describes the same
// disk, and refuses as before when it does not.
TEST(Grow, StoppedBeforeThePrimaryHeader) {
    struct {
        const char *name;
        std::function<void(memory_disk &)> spoil; // applied to the backup left behind
        status want;
    } const cases[] = {
        {"valid backup", [](memory_disk &) {}, status::ok},
        {"backup header CRC", [](memory_disk &d) { d.sector(8191)[70] ^= std::byte{1}; },
         status::entries_crc_wrong},
        {"backup entries CRC", [](memory_disk &d) { d.sector(8159)[60] ^= std::byte{1}; },
         status::entries_crc_wrong},
        {"another disk's GUID",
         [](memory_disk &d) { reseal(d.sector(8191), [](auto h) { h[60] ^= std::byte{1}; }); },
         status::entries_crc_wrong},
        {"another entry count",
         [](memory_disk &d) { reseal(d.sector(8191), [](auto h) { store32(h, 80, 64); }); },
         status::entries_crc_wrong},
        {"another first usable LBA",
         [](memory_disk &d) { reseal(d.sector(8191), [](auto h) { store64(h, 40, 40); }); },
         status::entries_crc_wrong},
        {"not pointing at the primary",
         [](memory_disk &d) { reseal(d.sector(8191), [](auto h) { store64(h, 32, 2); }); },
         status::entries_crc_wrong},
        {"array over the primary one",
         [](memory_disk &d) { reseal(d.sector(8191), [](auto h) { store64(h, 72, 2); }); },
         status::entries_crc_wrong},
        {"no backup at all",
         [](memory_disk &d) { std::ranges::fill(d.sector(8191), std::byte{0}); },
         status::entries_crc_wrong},
    };
    for (const auto &c : cases) {
        memory_disk d = make_disk({});
        d.failing_write = 3;
        gptgrow::grow_plan first;
        ASSERT_EQ(gptgrow::plan_grow(d, first), status::ok);
        ASSERT_EQ(gptgrow::apply_grow(d, first), status::cannot_write_primary_header);
        c.spoil(d);
        d.failing_write = -1;
        d.log.clear();
        std::vector<std::byte> stopped = d.bytes;

        gptgrow::grow_plan plan;
        ASSERT_EQ(gptgrow::plan_grow(d, plan), c.want) << c.name;
        if (c.want != status::ok) {
            EXPECT_EQ(d.bytes, stopped) << c.name;
            continue;
        }
        EXPECT_TRUE(plan.from_backup);
        EXPECT_EQ(plan.part, 2u);
        EXPECT_EQ(plan.old_end, 6143u);
        EXPECT_EQ(plan.new_end, 6143u);
        ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok);
        gptgrow::grow_plan again;
        EXPECT_EQ(gptgrow::plan_grow(d, again), status::nothing_to_do);
        EXPECT_FALSE(again.from_backup);
    }
}

// A run stopped at the protective MBR has left the GPT complete; the next
// run still has the MBR to do, and after it nothing.
TEST(Grow, StoppedAtTheMbr) {
    memory_disk d = make_disk({});
    d.failing_write = 4;
    gptgrow::grow_plan first;
    ASSERT_EQ(gptgrow::plan_grow(d, first), status::ok);
    ASSERT_EQ(gptgrow::apply_grow(d, first), status::cannot_write_mbr);
    d.failing_write = -1;
    gptgrow::grow_plan plan;
    ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
    ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok);
    EXPECT_EQ(load32(d.sector(0), 458), 8191u);
    EXPECT_EQ(gptgrow::plan_grow(d, plan), status::nothing_to_do);
}

TEST(Grow, ChoosesTheEntryThatEndsLast) {
    struct {
        const char *name;
        std::vector<part> parts;
        unsigned want;
    } const cases[] = {
        {"last in the middle, gaps around",
         {{2048, 3000}, {0, 0, false}, {3001, 5000}, {34, 2047}},
         3},
        {"equal ends: the earlier wins", {{2048, 3000}, {3001, 5000}, {4000, 5000}}, 2},
        {"an unused entry's stale LBAs do not count", {{2048, 5000}, {5001, 8000, false}}, 1},
        {"the very last slot", {{2048, 3000}, {0, 0, false}, {0, 0, false}, {3001, 4000}}, 4},
    };
    for (const auto &c : cases) {
        table t;
        t.parts = c.parts;
        memory_disk d = make_disk(t);
        gptgrow::grow_plan plan;
        ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok) << c.name;
        EXPECT_EQ(plan.part, c.want) << c.name;
    }
}

// Every refusal happens before the first write, and leaves the caller's plan
// alone.
TEST(Grow, RefusesBeforeWriting) {
    struct {
        const char *name;
        table t;
        std::optional<std::int64_t> size;
        status want;
    } const cases[] = {
        {"seek failed", {}, -1, status::no_size},
        {"size not whole sectors", {}, 8192 * 512 + 1, status::no_size},
        {"array over the MBR", {.entries_lba = 0}, {}, status::unreasonable_header},
        {"array over the header", {.entries_lba = 1}, {}, status::unreasonable_header},
        {"no partitions", {.parts = {{2048, 4095, false}}}, {}, status::no_partitions},
        {"end past the new last usable", {.parts = {{2048, 8159}}}, {}, status::disk_too_small},
        {"start past the disk", {.parts = {{8160, 8100}}}, {}, status::disk_too_small},
        {"array where the backup goes", {.entries_lba = 8140}, {}, status::disk_too_small},
        // The array sits in the space the partition would grow into.
        {"growing over the array", {.entries_lba = 6100}, {}, status::unreasonable_header},
        {"header CRC over 200 bytes", {.header_size = 200}, {}, status::ok},
    };
    for (const auto &c : cases) {
        memory_disk d = make_disk(c.t);
        d.reported_size = c.size;
        gptgrow::grow_plan plan;
        plan.part = 99;
        EXPECT_EQ(gptgrow::plan_grow(d, plan), c.want) << c.name;
        if (c.want != status::ok) {
            EXPECT_EQ(plan.part, 99u) << c.name;
        }
        EXPECT_TRUE(d.log.empty()) << c.name;
    }
}

// Entry array locations that are not on the disk at all, including one
// whose byte offset would not fit in 64 bits.
TEST(Grow, EntryArrayOffTheDisk) {
    for (std::uint64_t lba : {std::uint64_t{8192 - 31}, std::uint64_t{8192}, std::uint64_t{1} << 55,
                              ~std::uint64_t{0}}) {
        memory_disk d = make_disk({});
        store64(d.sector(1), 72, lba);
        store32(d.sector(1), 16, 0);
        store32(d.sector(1), 16, gptgrow::crc32(d.sector(1).first(92)));
        gptgrow::grow_plan plan;
        EXPECT_EQ(gptgrow::plan_grow(d, plan), status::cannot_read_entries) << lba;
    }
}

// On a disk too small for one 2048-sector unit the partition keeps its end
// and only the backup structures move.
TEST(Grow, TinyDiskMovesOnlyTheBackup) {
    memory_disk d = make_disk({.sectors = 1500, .other_lba = 1200, .parts = {{34, 1000}}});
    gptgrow::grow_plan plan;
    ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
    EXPECT_EQ(plan.new_end, 1000u);
    ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok);
    EXPECT_EQ(load64(d.sector(1499), 72), 1467u);
    EXPECT_EQ(gptgrow::plan_grow(d, plan), status::nothing_to_do);
}

// Only a sector 0 that is a protective MBR is rewritten.
TEST(Grow, ProtectiveMbrOnlyWhenPresent) {
    struct {
        const char *name;
        bool mbr;
        std::byte type;
        bool rewritten;
    } const cases[] = {
        {"protective", true, std::byte{0xEE}, true},
        {"another type", true, std::byte{0x83}, false},
        {"no boot signature", false, std::byte{0xEE}, false},
        // A second record mirrors a GPT partition.
        {"hybrid", true, std::byte{0xEE}, false},
    };
    for (const auto &c : cases) {
        memory_disk d = make_disk({.protective_mbr = c.mbr, .mbr_type = c.type});
        if (std::string_view(c.name) == "hybrid") {
            auto record = d.sector(0).subspan(462, 16);
            record[4] = std::byte{0x83};
            store32(record, 8, 2048);
            store32(record, 12, 2048);
        }
        std::vector<std::byte> sector0(d.sector(0).begin(), d.sector(0).end());
        gptgrow::grow_plan plan;
        ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok) << c.name;
        ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok) << c.name;
        EXPECT_EQ(d.log.size(), c.rewritten ? 7u : 6u) << c.name;
        if (c.rewritten)
            store32(sector0, 458, 8191);
        EXPECT_TRUE(std::ranges::equal(d.sector(0), sector0)) << c.name;
    }
}

// An array that ends inside a sector is written as it is; the rest of that
// sector is not the program's to change.
TEST(Grow, ArrayNotFillingItsLastSector) {
    memory_disk d = make_disk({.entries = 3});
    std::fill_n(d.sector(8190).begin() + 384, 128, std::byte{0x42});
    gptgrow::grow_plan plan;
    ASSERT_EQ(gptgrow::plan_grow(d, plan), status::ok);
    ASSERT_EQ(gptgrow::apply_grow(d, plan), status::ok);
    EXPECT_EQ(load64(d.sector(8191), 72), 8190u);
    EXPECT_EQ(load64(d.sector(8190), 128 + 40), plan.new_end);
    EXPECT_EQ(d.sector(8190)[400], std::byte{0x42});
}

} // namespace
