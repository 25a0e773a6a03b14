// kavrin-gptgrow driven for real on sparse disk images made by sgdisk, with
// sgdisk -v as the judge of the tables it leaves behind.
#include "image.h"
#include "testsupport.h"

#include <cctype>
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using gi::gib;
using gi::mib;

constexpr char usage[] = "usage: kavrin-gptgrow [-n] DISK\n";

// The image an installer writes: a small system partition and a root
// partition up to the end of a 64 MiB image, on a bigger disk.
const std::vector<std::string> two_partitions{"-o", "-n", "1:2048:+16M", "-n", "2:0:0"};
constexpr std::uint64_t root_start = 34816;
constexpr std::uint64_t root_end_64m = 131038;

// On a 1 GiB disk with 128 entries of 128 bytes: S = 2097152, E = 32, the
// backup array at 2097119, so the partition grows to 2095103.
constexpr std::uint64_t sectors_1g = 2097152;
constexpr std::uint64_t target_end_1g = 2095103;

ts::RunResult grow(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ts::program("kavrin-gptgrow")};
    argv.insert(argv.end(), args.begin(), args.end());
    return ts::run(argv);
}

std::string grow_line(int part, std::uint64_t start, std::uint64_t old_end, std::uint64_t new_end,
                      std::uint64_t sectors) {
    return "GROW part=" + std::to_string(part) + " start=" + std::to_string(start) +
           " old_end=" + std::to_string(old_end) + " new_end=" + std::to_string(new_end) +
           " disk_sectors=" + std::to_string(sectors) + "\n";
}

std::uint32_t mbr_count(const std::string &path) {
    return gi::load32(gi::read_at(path, 0, gi::sector), 458);
}

class Grow : public ::testing::Test {
  protected:
    void SetUp() override { TS_REQUIRE_TOOL("sgdisk"); }
    // The installer's situation: a 64 MiB image written onto a disk of SIZE.
    void written_image(std::uint64_t size) {
        ASSERT_EQ(gi::make_image(img, 64 * mib, two_partitions), "");
        ASSERT_EQ(gi::resize(img, size), "");
    }
    ts::TempDir dir;
    std::string img = dir.file("disk.img");
};

TEST_F(Grow, UsageErrors) {
    const std::vector<std::vector<std::string>> cases{
        {}, {"-n"}, {"a.img", "b.img"}, {"a.img", "-n"}, {"-n", "a.img", "b.img"}, {"-x", "a.img"},
    };
    for (const auto &args : cases) {
        ts::RunResult r = grow(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(r.err, usage) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
}

TEST_F(Grow, OpenFailureNamesTheDisk) {
    std::string missing = dir.file("missing.img");
    ts::RunResult r = grow({missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + ": No such file or directory\n");
}

// The main case: afterwards sgdisk finds nothing wrong, the root partition
// ends on the last 2048-sector boundary before the backup array, the
// protective MBR covers the disk, and a second run has nothing to do.
TEST_F(Grow, GrowsTheLastPartitionOfAnEnlargedImage) {
    written_image(1 * gib);
    ts::RunResult r = grow({img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(gi::verify_problems(img), "");
    EXPECT_EQ(gi::last_sector(img, 2), static_cast<std::int64_t>(target_end_1g));
    EXPECT_EQ(gi::last_sector(img, 1), 34815);
    EXPECT_EQ(mbr_count(img), sectors_1g - 1);

    std::string before = gi::fingerprint(img);
    r = grow({img});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "OK nothing to do\n");
    EXPECT_EQ(gi::fingerprint(img), before);
}

TEST_F(Grow, DryRunReportsAndWritesNothing) {
    written_image(1 * gib);
    std::string before = gi::fingerprint(img);
    ts::RunResult r = grow({"-n", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(gi::fingerprint(img), before);
}

// A table already at the end of the disk, with the last partition at or past
// the target end, is left byte for byte as it is.
TEST_F(Grow, NothingToDo) {
    const std::vector<std::vector<std::string>> layouts{
        two_partitions,
        {"-o", "-n", "1:2048:+16M", "-n", "2:0:" + std::to_string(target_end_1g)},
    };
    for (const auto &layout : layouts) {
        ASSERT_EQ(gi::make_image(img, 1 * gib, layout), "");
        std::string before = gi::fingerprint(img);
        for (const char *dry : {"", "-n"}) {
            std::vector<std::string> args{img};
            if (*dry)
                args.insert(args.begin(), dry);
            ts::RunResult r = grow(args);
            EXPECT_EQ(r.status, 2) << layout.back() << " " << dry;
            EXPECT_EQ(r.out, "OK nothing to do\n");
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(gi::fingerprint(img), before) << layout.back();
    }
}

// One more sector on the disk: the partition already reaches past the
// target end, so only the backup structures move.
TEST_F(Grow, OnlyTheBackupIsMisplaced) {
    ASSERT_EQ(gi::make_image(img, 1 * gib, two_partitions), "");
    std::int64_t end = gi::last_sector(img, 2);
    ASSERT_GT(end, static_cast<std::int64_t>(target_end_1g));
    ASSERT_EQ(gi::resize(img, 1 * gib + gi::sector), "");
    ts::RunResult r = grow({img});
    ASSERT_EQ(r.status, 0) << r.err;
    auto e = static_cast<std::uint64_t>(end);
    EXPECT_EQ(r.out, grow_line(2, root_start, e, e, sectors_1g + 1));
    EXPECT_EQ(gi::verify_problems(img), "");
    EXPECT_EQ(gi::last_sector(img, 2), end);
}

// sgdisk will not write overlapping partitions, so entry 1 is stretched by
// hand to end where entry 2 ends; the earlier entry is the one grown.
TEST_F(Grow, EqualEndsGrowTheEarlierEntry) {
    written_image(1 * gib);
    ASSERT_TRUE(gi::patch_entries(img, [](std::span<std::byte> entries, std::uint32_t size) {
        gi::store64(entries, 40, gi::load64(entries, size + 40));
    }));
    ts::RunResult r = grow({img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(1, 2048, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(gi::last_sector(img, 1), static_cast<std::int64_t>(target_end_1g));
    EXPECT_EQ(gi::last_sector(img, 2), static_cast<std::int64_t>(root_end_64m));
}

// Past 2 TiB the MBR's 32-bit sector count cannot hold S - 1 and gets the
// all-ones value.
TEST_F(Grow, DiskOverTwoTebibytes) {
    constexpr std::uint64_t size = 2048 * gib + 1 * mib;
    constexpr std::uint64_t sectors = size / gi::sector;
    // S = 2^32 + 2048: the backup array at S - 33, so the end is 2^32 - 1.
    constexpr std::uint64_t target = 4294967295;
    written_image(size);
    ts::RunResult r = grow({img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target, sectors));
    EXPECT_EQ(gi::verify_problems(img), "");
    EXPECT_EQ(gi::last_sector(img, 2), static_cast<std::int64_t>(target));
    EXPECT_EQ(mbr_count(img), 0xFFFFFFFFu);
}

struct bad_disk {
    const char *name;
    std::function<std::string(const std::string &img)> make; // "" or what failed
    const char *message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const bad_disk &c, std::ostream *os) {
    *os << c.name;
}

std::string written(const std::string &img) {
    if (std::string e = gi::make_image(img, 64 * mib, two_partitions); !e.empty())
        return e;
    return gi::resize(img, 1 * gib);
}

// Sets one 32-bit header field, with the header CRC made right again.
std::function<std::string(const std::string &)> header_field(std::size_t at, std::uint32_t value) {
    return [=](const std::string &img) {
        if (std::string e = written(img); !e.empty())
            return e;
        bool ok = gi::patch_header(img, [&](std::span<std::byte> h) { gi::store32(h, at, value); });
        return ok ? std::string{} : std::string("cannot patch the header");
    };
}

// Points the header at an entry array at LBA; with COPY the array is also
// copied there, so that only its place is wrong.
std::function<std::string(const std::string &)> entries_at(std::uint64_t lba, bool copy = false) {
    return [=](const std::string &img) {
        if (std::string e = written(img); !e.empty())
            return e;
        constexpr std::size_t array_bytes = 128 * 128;
        if (copy &&
            !gi::write_at(img, lba * gi::sector, gi::read_at(img, 2 * gi::sector, array_bytes)))
            return std::string("cannot copy the entries");
        bool ok = gi::patch_header(img, [&](std::span<std::byte> h) { gi::store64(h, 72, lba); });
        return ok ? std::string{} : std::string("cannot patch the header");
    };
}

std::vector<bad_disk> bad_disks() {
    return {
        {"empty file", [](const std::string &img) { return gi::resize(img, 0); },
         "cannot read the GPT header"},
        {"one sector", [](const std::string &img) { return gi::resize(img, gi::sector); },
         "cannot read the GPT header"},
        {"size not whole sectors",
         [](const std::string &img) {
             std::string e = written(img);
             return e.empty() ? gi::resize(img, 1 * gib + 100) : e;
         },
         "cannot get the disk size"},
        {"no GPT", [](const std::string &img) { return gi::resize(img, 1 * gib); },
         "no GPT on this disk"},
        {"header CRC",
         [](const std::string &img) {
             std::string e = written(img);
             if (!e.empty())
                 return e;
             bool ok = gi::patch_header(
                 img, [](std::span<std::byte> h) { h[56] ^= std::byte{1}; }, false);
             return ok ? std::string{} : std::string("cannot patch the header");
         },
         "primary GPT header CRC is wrong"},
        {"entry CRC",
         [](const std::string &img) {
             std::string e = written(img);
             if (!e.empty())
                 return e;
             // A byte of the first entry's name, which the header's CRC does not
             // cover.
             auto b = gi::read_at(img, 2 * gi::sector + 56, 1);
             b[0] ^= std::byte{1};
             return gi::write_at(img, 2 * gi::sector + 56, b) ? std::string{}
                                                              : std::string("cannot patch");
         },
         "partition entry CRC is wrong"},
        {"header size 0", header_field(12, 0), "unreasonable GPT header"},
        {"header size 91", header_field(12, 91), "unreasonable GPT header"},
        {"header size 513", header_field(12, 513), "unreasonable GPT header"},
        {"header size 100000", header_field(12, 100000), "unreasonable GPT header"},
        {"no entries", header_field(80, 0), "unreasonable GPT header"},
        {"1025 entries", header_field(80, 1025), "unreasonable GPT header"},
        {"entry size 127", header_field(84, 127), "unreasonable GPT header"},
        {"entry size 1025", header_field(84, 1025), "unreasonable GPT header"},
        {"entry array over the header", entries_at(1), "unreasonable GPT header"},
        {"entry array past the end", entries_at(sectors_1g - 16),
         "cannot read the partition entries"},
        // 2^60 sectors is past any disk, and its byte offset does not fit in 64
        // bits; it must not wrap round to somewhere on the disk.
        {"entry array LBA overflows", entries_at(std::uint64_t{1} << 60),
         "cannot read the partition entries"},
        {"entry array where the backup goes", entries_at(sectors_1g - 40, true),
         "the disk is smaller than the partition table says"},
        {"no partitions",
         [](const std::string &img) { return gi::make_image(img, 1 * gib, {"-o"}); },
         "no partitions"},
        {"disk smaller than the table",
         [](const std::string &img) {
             std::string e = gi::make_image(img, 1 * gib, two_partitions);
             return e.empty() ? gi::resize(img, 512 * mib) : e;
         },
         "the disk is smaller than the partition table says"},
    };
}

// Each broken disk gets its message and exit 1, and is not touched.
class BadDisk : public Grow, public ::testing::WithParamInterface<bad_disk> {};

TEST_P(BadDisk, IsRefusedUnchanged) {
    const bad_disk &c = GetParam();
    ASSERT_EQ(c.make(img), "");
    std::string before = gi::fingerprint(img);
    ts::RunResult r = grow({img});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrin-gptgrow: " + std::string(c.message) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(gi::fingerprint(img), before);
}

std::string case_name(const ::testing::TestParamInfo<bad_disk> &info) {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Grow, BadDisk, ::testing::ValuesIn(bad_disks()), case_name);

// A real write failure at the first write (the file may not grow past its
// first 64 MiB, and the backup array lies beyond): the disk is untouched.
TEST_F(Grow, FailedBackupWriteLeavesTheDiskAsItWas) {
    written_image(1 * gib);
    std::string before = gi::fingerprint(img);
    ts::RunOptions o;
    o.args = {ts::program("kavrin-gptgrow"), img};
    o.in_child = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * mib, 64 * mib};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    ts::RunResult r = ts::run(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrin-gptgrow: cannot write the backup entries\n");
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(gi::fingerprint(img), before);
}

// A hybrid MBR mirrors partition 1 beside its 0xEE record; stretching that
// record over the disk would make the two overlap, so sector 0 stays as it
// is while the GPT grows.
TEST_F(Grow, HybridMbrIsLeftAsItIs) {
    ASSERT_EQ(gi::make_image(img, 64 * mib, two_partitions), "");
    ts::RunResult hybrid = ts::run({"sgdisk", "-h", "1", img});
    ASSERT_EQ(hybrid.status, 0) << hybrid.out << hybrid.err;
    ASSERT_EQ(gi::resize(img, 1 * gib), "");
    auto sector0 = gi::read_at(img, 0, gi::sector);
    ts::RunResult r = grow({img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(gi::verify_problems(img), "");
    EXPECT_EQ(gi::read_at(img, 0, gi::sector), sector0);
}

// A run stopped at any of its writes or flushes (the system call fails with
// EIO, as a dying disk or a pulled cable makes it) is finished by the next
// run: the disk ends up exactly as after one uninterrupted run, and sgdisk
// finds nothing wrong. Stopping at the primary header leaves new primary
// entries under the old header, which the second run repairs from the
// backup.
TEST_F(Grow, StoppedAtEachWriteTheNextRunFinishes) {
    TS_REQUIRE_TOOL("strace");
    written_image(1 * gib);
    std::string fresh = dir.file("fresh.img"), reference = dir.file("reference.img");
    ASSERT_EQ(ts::run({"cp", "--sparse=always", img, fresh}).status, 0);
    ASSERT_EQ(ts::run({"cp", "--sparse=always", img, reference}).status, 0);
    ASSERT_EQ(grow({reference}).status, 0);
    const std::string done = gi::fingerprint(reference);

    struct stop {
        const char *call;
        int when;
        const char *message;
        int second_status;
    } const stops[] = {
        {"pwrite64", 1, "cannot write the backup entries", 0},
        {"pwrite64", 2, "cannot write the backup header", 0},
        {"fsync", 1, "fsync failed", 0},
        {"pwrite64", 3, "cannot write the primary entries", 0},
        {"pwrite64", 4, "cannot write the primary header", 0},
        {"pwrite64", 5, "cannot write the protective MBR", 0},
        {"fsync", 2, "fsync failed", 2},
    };
    for (const auto &s : stops) {
        std::string label = std::string(s.call) + " " + std::to_string(s.when);
        ASSERT_EQ(ts::run({"cp", "--sparse=always", fresh, img}).status, 0);
        ts::RunOptions o;
        o.args = {"strace",
                  "-qq",
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=pwrite64,fsync",
                  "-e",
                  "inject=" + std::string(s.call) + ":error=EIO:when=" + std::to_string(s.when),
                  ts::program("kavrin-gptgrow"),
                  img};
        // The leak checker stops the world with ptrace, which a traced
        // process cannot do.
        o.env = {"ASAN_OPTIONS=detect_leaks=0"};
        ts::RunResult stopped = ts::run(o);
        EXPECT_EQ(stopped.status, 1) << label;
        EXPECT_EQ(stopped.err, "kavrin-gptgrow: " + std::string(s.message) + "\n") << label;

        ts::RunResult again = grow({img});
        EXPECT_EQ(again.status, s.second_status) << label << ": " << again.err;
        EXPECT_EQ(gi::verify_problems(img), "") << label;
        EXPECT_TRUE(gi::fingerprint(img) == done) << label;
    }
}

// The primary entries are broken, but the backup at the last sector belongs
// to another disk (its GUID differs): nothing is trusted and nothing written.
TEST_F(Grow, BackupOfAnotherDiskIsNotUsed) {
    written_image(1 * gib);
    // A complete, valid table at the end of the disk, as the stopped run of
    // the test above leaves it, but for a disk with another GUID.
    std::string other = dir.file("other.img");
    ASSERT_EQ(ts::run({"cp", "--sparse=always", img, other}).status, 0);
    ASSERT_EQ(ts::run({"sgdisk", "-e", "-U", "R", other}).status, 0);
    constexpr std::uint64_t tail = 33 * gi::sector;
    ASSERT_TRUE(gi::write_at(img, 1 * gib - tail, gi::read_at(other, 1 * gib - tail, tail)));
    auto b = gi::read_at(img, 2 * gi::sector + 56, 1);
    b[0] ^= std::byte{1};
    ASSERT_TRUE(gi::write_at(img, 2 * gi::sector + 56, b));
    std::string before = gi::fingerprint(img);
    ts::RunResult r = grow({img});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kavrin-gptgrow: partition entry CRC is wrong\n");
    EXPECT_EQ(gi::fingerprint(img), before);
}

// A dry run opens the disk read-only, so it works where writing cannot.
TEST_F(Grow, DryRunOnAReadOnlyDisk) {
    TS_REQUIRE_ROOT();
    written_image(1 * gib);
    std::string failure = ts::in_namespaces(CLONE_NEWNS, [&]() -> std::string {
        const char *d = dir.path().c_str();
        if (mount(d, d, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, d, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return "cannot make a read-only bind mount";
        ts::RunResult dry = grow({"-n", img});
        if (dry.status != 0 ||
            dry.out != grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g))
            return "dry run: " + std::to_string(dry.status) + " " + dry.out + dry.err;
        ts::RunResult real = grow({img});
        if (real.status != 1 || real.out != "" || real.err != img + ": Read-only file system\n")
            return "real run: " + std::to_string(real.status) + " " + real.out + real.err;
        return {};
    });
    EXPECT_EQ(failure, "");
}

// The installer runs the program on a block device, not a file.
TEST_F(Grow, GrowsThroughALoopDevice) {
    TS_REQUIRE_ROOT();
    TS_REQUIRE_TOOL("losetup");
    written_image(1 * gib);
    ts::RunResult attach = ts::run({"losetup", "--find", "--show", img});
    ASSERT_EQ(attach.status, 0) << attach.err;
    std::string dev = attach.out.substr(0, attach.out.find('\n'));
    ts::RunResult r = grow({dev});
    ts::RunResult detach = ts::run({"losetup", "-d", dev});
    EXPECT_EQ(detach.status, 0) << detach.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, grow_line(2, root_start, root_end_64m, target_end_1g, sectors_1g));
    EXPECT_EQ(gi::verify_problems(img), "");
    EXPECT_EQ(gi::last_sector(img, 2), static_cast<std::int64_t>(target_end_1g));
}

} // namespace
