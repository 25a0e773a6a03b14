// Disk discovery on fixture trees, the size text, blkid's fields and the
// partition summary.
#include "backend.h"
#include "disks.h"
#include "disks_fixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the disk scan and the partition summary against throwaway trees, and the size and blkid
// formatters on fixed input, so no real disk is needed. The scan results land in globals (disks,
// ndisks, sel) that outlive a test, as do the inputs fake, img_bytes and shot_parts; the fixtures
// therefore reset what they depend on before each test. A Scan test builds a tree, may rewrite the
// mounts file, scans, then reads the globals. A Summary test passes a disk record directly and
// gets text lines back, with a small shell script answering in place of blkid.
constexpr const char *pci_ata = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
// The bus shows only in the path components: usb2 further down is what tells this disk from the
// SATA one, as both paths run through a hostN and a targetN.
constexpr const char *pci_usb =
    "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
constexpr const char *pci_nvme = "pci0000:00/0000:00:02.0/nvme/nvme0";
constexpr const char *pci_virtio = "pci0000:00/0000:00:04.0/virtio1";

// 16 GiB and 4 GiB in sectors.
const std::string big = "33554432";
// The size tests need the default image size to lie above this and at or below the larger size.
const std::string small = "8388608";

class Scan : public ::testing::Test {
  protected:
    // Starts from no selection and a mounts file that names no disk, so nothing counts as the boot
    // medium until a test says so.
    void SetUp() override {
        img_bytes = default_img_bytes;
        fake = 0;
        sel = -1;
        ndisks = 0;
        ts::write_file(mounts, "proc /proc proc rw 0 0\n");
    }
    // ASSERT_EQ needs a void function, and a failure here returns from this helper only, not from
    // the test that called it.
    void make(const std::vector<fx::disk> &d) { ASSERT_EQ(fx::make_tree(dir.path(), d), ""); }
    void scan() { scan_disks_in({block.c_str(), mounts.c_str()}); }
    // Returns a pointer into the global table, so it must be looked up again after another scan;
    // null if the disk was not listed.
    const disk *find(std::string_view name) {
        for (int i = 0; i < ndisks; ++i) {
            if (name == disks[i].name)
                return &disks[i];
        }
        return nullptr;
    }
    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (int i = 0; i < ndisks; ++i)
            v.emplace_back(disks[i].name);
        return v;
    }
    // Must stay declared before the two paths below, whose initialisers call it.
    ts::TempDir dir;
    std::string block = dir.file("block");
    std::string mounts = dir.file("mounts");
};

// Covers where description and transport come from. Padding is trimmed, so "ATA     " and "QEMU
// HARDDISK   " join as "ATA QEMU HARDDISK", and the vendor 0x1af4 is left out of the text. Disks
// with no device path still get a transport where one can be told: vdb gives virtio, nvme1n1 NVMe,
// hdc only the vague SATA/USB, and mmcblk0 nothing.
TEST_F(Scan, RecordsFromTheTree) {
    make({
        {"sda", big, "ATA     ", "QEMU HARDDISK   ", pci_ata},
        {"sdb", big, "", "Flash Drive", pci_usb},
        {"nvme0n1", big, "", "QEMU NVMe Ctrl", pci_nvme},
        {"vda", big, "0x1af4", "", pci_virtio},
        {"vdb", big, "0x1af4", "Virtual disk"},
        {"hdc", big},
        {"mmcblk0", big},
        {"nvme1n1", big},
    });
    scan();
    struct want {
        const char *name, *description, *transport;
    };
    const want wants[] = {
        {"sda", "ATA QEMU HARDDISK", "SATA"},
        {"sdb", "Flash Drive", "USB"},
        {"nvme0n1", "QEMU NVMe Ctrl", "NVMe"},
        {"vda", "", "virtio"},
        {"vdb", "Virtual disk", "virtio"},
        {"hdc", "", "SATA/USB"},
        {"mmcblk0", "", ""},
        {"nvme1n1", "", "NVMe"},
    };
    for (const want &w : wants) {
        const disk *d = find(w.name);
        ASSERT_NE(d, nullptr) << w.name;
        EXPECT_STREQ(d->desc, w.description) << w.name;
        EXPECT_STREQ(d->tran, w.transport) << w.name;
        EXPECT_EQ(d->size, 33554432ULL * 512) << w.name;
        EXPECT_EQ(d->state, disk_usable) << w.name;
    }
    // The table is sorted by name, not in the order the tree was made: hdc comes first though it
    // was added sixth.
    EXPECT_EQ(names(), (std::vector<std::string>{"hdc", "mmcblk0", "nvme0n1", "nvme1n1", "sda",
                                                 "sdb", "vda", "vdb"}));
}

// The first six are dropped for their names despite a good size; the next four for a size that is
// empty, zero or not purely digits. " 5" matters because the strtoul family would skip the blank
// and accept it.
TEST_F(Scan, SkippedEntries) {
    make({
        {"ram0", big},
        {"loop0", big},
        {"zram0", big},
        {"sr0", big},
        {"fd0", big},
        {".hidden", big},
        {"sdz", ""},
        {"sdy", "0"},
        {"sdx", "abc"},
        {"sdw", " 5"},
        {"sda", big},
    });
    scan();
    EXPECT_EQ(names(), std::vector<std::string>{"sda"});
}

// A mounted partition marks its whole disk: sda2 leads to sda, and nvme0n1p1 to nvme0n1 with the
// "p" removed as well. vdb is mounted without a partition, sda2 is listed twice, and the tmpfs
// line has /dev only in its mount point, so it names no device.
TEST_F(Scan, BootMediumAndTooSmall) {
    make({
        {"sda", big, "", "", pci_ata, {{"sda1", "2048"}, {"sda2", "4096"}}},
        {"sdb", small},
        {"vda", big},
        {"vdb", big},
        {"nvme0n1", big, "", "", "", {{"nvme0n1p1", "100"}}},
    });
    ts::write_file(mounts, "proc /proc proc rw 0 0\n"
                           "/dev/sda2 /run/live ext4 ro 0 0\n"
                           "/dev/vdb /mnt ext4 rw 0 0\n"
                           "/dev/nvme0n1p1 /boot vfat rw 0 0\n"
                           "/dev/sda2 /again ext4 ro 0 0\n"
                           "tmpfs /dev/shm tmpfs rw 0 0\n");
    scan();
    EXPECT_EQ(find("sda")->state, disk_boot);
    EXPECT_EQ(find("vdb")->state, disk_boot);
    EXPECT_EQ(find("nvme0n1")->state, disk_boot);
    EXPECT_EQ(find("sdb")->state, disk_too_small);
    EXPECT_EQ(find("vda")->state, disk_usable);
    // Guards the index below, since sel is -1 when nothing is usable. In name order the table is
    // nvme0n1, sda, sdb, vda, vdb, so the first usable disk is the fourth.
    ASSERT_GE(sel, 0);
    EXPECT_STREQ(disks[sel].name, "vda");
}

// Many mounted loop devices (a live system's images) come before the disk
// that was mounted last; it still counts as holding the running system.
TEST_F(Scan, EveryMountedDiskIsInTheBootSet) {
    // The loop devices are in the tree too, so their mount lines refer to existing entries, yet
    // the scan leaves them out of the table.
    std::vector<fx::disk> d{{"nvme0n1", big, "", "", "", {{"nvme0n1p1", "100"}}}, {"sda", big}};
    std::string mounts_text;
    for (int i = 0; i < 60; ++i) {
        std::string name = "loop" + std::to_string(i);
        d.push_back({name, "1000"});
        mounts_text += "/dev/" + name + " /snap/" + name + " squashfs ro 0 0\n";
    }
    make(d);
    ts::write_file(mounts, mounts_text + "/dev/nvme0n1p1 /media/usb vfat rw 0 0\n");
    scan();
    EXPECT_EQ(find("nvme0n1")->state, disk_boot);
    EXPECT_STREQ(disks[sel].name, "sda");
}

// The limit is inclusive: a disk of 8388608 sectors, 4294967296 bytes, takes an image of exactly
// that size, but one byte more makes it too small and clears the selection made by the first scan.
TEST_F(Scan, ImageSizeFromTheManifestDecides) {
    make({{"sda", small}});
    img_bytes = 8388608ULL * 512;
    scan();
    EXPECT_EQ(disks[0].state, disk_usable);
    img_bytes = 8388608ULL * 512 + 1;
    scan();
    EXPECT_EQ(disks[0].state, disk_too_small);
    EXPECT_EQ(sel, -1);
}

TEST_F(Scan, SelectionKeptAcrossRescans) {
    make({{"sda", big}, {"sdb", big}, {"sdc", big}});
    scan();
    EXPECT_EQ(sel, 0);
    sel = 2;
    scan();
    EXPECT_EQ(sel, 2);
    EXPECT_STREQ(disks[sel].name, "sdc");

    // The selected disk becomes the boot medium: the first usable one wins.
    ts::write_file(mounts, "/dev/sdc /mnt ext4 rw 0 0\n");
    scan();
    EXPECT_EQ(sel, 0);

    // The selected disk disappears.
    sel = 1;
    // The mounts file still names sdc, which now moves up to index 1. Keeping the old index would
    // select the boot medium, so the selection must fall back to sda.
    ASSERT_EQ(ts::sh("rm -r " + block + "/sdb").status, 0);
    scan();
    EXPECT_EQ(names(), (std::vector<std::string>{"sda", "sdc"}));
    EXPECT_EQ(sel, 0);

    // No usable disk at all.
    ts::write_file(mounts, "/dev/sda /a ext4 rw 0 0\n/dev/sdc /b ext4 rw 0 0\n");
    scan();
    EXPECT_EQ(sel, -1);
    EXPECT_FALSE(disk_selected());
}

// Twenty disks, vda to vdt, overflow the table. The strict comparison checks the order and rules
// out duplicates, but the test does not fix which sixteen are kept.
TEST_F(Scan, AtMostSixteenDisks) {
    std::vector<fx::disk> many;
    for (int i = 0; i < 20; ++i)
        many.push_back({"vd" + std::string(1, static_cast<char>('a' + i)), big});
    make(many);
    scan();
    EXPECT_EQ(ndisks, max_disks);
    for (int i = 1; i < ndisks; ++i)
        EXPECT_LT(std::strcmp(disks[i - 1].name, disks[i].name), 0);
}

TEST_F(Scan, MissingTreeGivesAnEmptyTable) {
    // Stale values, to show that a scan which finds nothing clears both instead of leaving the old
    // table in use.
    sel = 0;
    ndisks = 1;
    scan_disks_in({"/nonexistent/block", "/nonexistent/mounts"});
    EXPECT_EQ(ndisks, 0);
    EXPECT_EQ(sel, -1);
}

TEST(Demo, FakeTableReplacesTheSystem) {
    fake = 1;
    sel = -1;
    scan_disks();
    // Reset before the first ASSERT, which could otherwise leave the test early with the flag
    // still set for later tests.
    fake = 0;
    ASSERT_EQ(ndisks, 4);
    // Entry 0 is the boot medium and entry 1 is too small, so the first usable one is entry 2.
    EXPECT_EQ(sel, 2);
    EXPECT_STREQ(disks[0].name, "vda");
    EXPECT_EQ(disks[0].state, disk_boot);
    EXPECT_STREQ(disks[1].tran, "sata");
    EXPECT_EQ(disks[1].state, disk_too_small);
    EXPECT_STREQ(disks[2].desc, "QEMU NVMe Ctrl");
    EXPECT_EQ(disks[3].size, 68719476736ULL);
}

// The unit is chosen from the byte count before rounding: one byte under 1 GiB stays in MiB and
// rounds up to "1024 MiB". GiB values have one decimal at 64.0 but none at 100; 12955173888 /
// 1073741824 is about 12.07, shown as 12.1. The largest 64-bit value must neither overflow nor be
// cut off by the buffer.
TEST(Human, Sizes) {
    const std::pair<std::uint64_t, const char *> cases[] = {
        {0, "0 MiB"},
        {786432000, "750 MiB"},
        {1073741823, "1024 MiB"},
        {1073741824, "1.0 GiB"},
        {12955173888ULL, "12.1 GiB"},
        {68719476736ULL, "64.0 GiB"},
        {107374182400ULL, "100 GiB"},
        {UINT64_MAX, "17179869184 GiB"},
    };
    for (auto [bytes, text] : cases) {
        char out[human_size];
        human(bytes, out, sizeof out);
        EXPECT_STREQ(out, text) << bytes;
    }
}

// The label comes first, then two spaces and the type, with no separator when one is missing. Keys
// that merely contain a wanted name must not match: SEC_TYPE, PTTYPE and LABEL_FATBOOT are passed
// over. A value without its closing quote runs to the end of the line.
TEST(Blkid, Fields) {
    const std::pair<const char *, const char *> cases[] = {
        {"/dev/sda1: LABEL=\"DATA\" UUID=\"1\" BLOCK_SIZE=\"512\" TYPE=\"ntfs\" PARTUUID=\"2\"",
         "DATA  ntfs"},
        {"/dev/sda2: UUID=\"1\" BLOCK_SIZE=\"4096\" TYPE=\"ext4\" PARTUUID=\"2\"", "ext4"},
        // Without a file-system label the first LABEL=" is the partition name's.
        {"/dev/sda3: PARTLABEL=\"EFI system\" PARTUUID=\"3\"", "EFI system"},
        {"/dev/sda4: SEC_TYPE=\"msdos\" LABEL_FATBOOT=\"B\" LABEL=\"ESP\" TYPE=\"vfat\"",
         "ESP  vfat"},
        {"/dev/sda5: PTUUID=\"x\" PTTYPE=\"gpt\"", ""},
        {"/dev/sda6: LABEL=\"open", "open"},
        {"", ""},
        {"garbage without fields", ""},
    };
    for (auto [line, want] : cases) {
        char out[300];
        blkid_info(line, out, sizeof out);
        EXPECT_STREQ(out, want) << line;
    }
}

class Summary : public ::testing::Test {
  protected:
    // The script needs mode 0755 to be run. It matches whole device paths, so /dev/sda10 does not
    // get the answer for /dev/sda1 but the failing branch, whose message goes to standard error.
    // For sda2 it prints a second line, which must not reach the summary.
    void SetUp() override {
        fake = 0;
        // Turns the placeholder lines off, so that the tree is read.
        shot_parts = -1;
        // A stand-in that answers as blkid does for a few partitions.
        ts::write_file(blkid,
                       "#!/bin/sh\n"
                       "case $1 in\n"
                       "/dev/sda1) echo \"$1: LABEL=\\\"DATA\\\" TYPE=\\\"ntfs\\\"\";;\n"
                       "/dev/sda2) echo \"$1: TYPE=\\\"ext4\\\" PARTLABEL=\\\"root\\\"\";"
                       " echo second line;;\n"
                       "/dev/sda3) echo \"$1: PARTLABEL=\\\"swap space\\\"\";;\n"
                       "*) echo oops >&2; exit 2;;\n"
                       "esac\n",
                       0755);
    }
    std::vector<std::string> lines(const ::disk &d) {
        char l[max_part_lines][part_line_size];
        int n = partition_summary_in(block.c_str(), blkid.c_str(), d, l);
        // Builds the vector from a pointer range, turning each of the first n rows into a string
        // up to its terminator; rows past n are never written to the result.
        return {l, l + n};
    }
    ts::TempDir dir;
    std::string block = dir.file("block");
    std::string blkid = dir.file("blkid");
};

// Partitions are given out of order and come back sorted. Sizes are in 512-byte sectors: 29360128
// make 14.0 GiB, while 1000 are about half a MiB and round to 0. For sda2 the label still precedes
// the type, although blkid printed it after.
TEST_F(Summary, LinesWithBlkid) {
    ASSERT_EQ(
        fx::make_tree(dir.path(), {{"sda",
                                    big,
                                    "",
                                    "",
                                    "",
                                    {{"sda2", "29360128"}, {"sda1", "2097152"}, {"sda3", "1000"}}},
                                   {"sdb", big}}),
        "");
    ::disk d{"sda"};
    EXPECT_EQ(lines(d), (std::vector<std::string>{"sda1   1.0 GiB   DATA  ntfs",
                                                  "sda2   14.0 GiB   root  ext4",
                                                  "sda3   0 MiB   swap space"}));
    ::disk none{"sdb"};
    EXPECT_EQ(lines(none), std::vector<std::string>{});
}

// Byte order puts sda10 between sda1 and sda2. The cut to five lines comes after sorting: the
// partitions are added from 10 down to 1, yet the lowest names are the ones kept. sda10 gets no
// answer from blkid and ends after its size.
TEST_F(Summary, TenPartitionsInByteOrder) {
    fx::disk d{"sda", big};
    for (int i = 10; i >= 1; --i)
        d.parts.push_back({"sda" + std::to_string(i), "2097152"});
    ASSERT_EQ(fx::make_tree(dir.path(), {d}), "");
    std::vector<std::string> got = lines(::disk{"sda"});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "sda1   1.0 GiB   DATA  ntfs");
    EXPECT_EQ(got[1], "sda10   1.0 GiB");
    EXPECT_EQ(got[2], "sda2   1.0 GiB   root  ext4");
    EXPECT_EQ(got[3], "sda3   1.0 GiB   swap space");
    EXPECT_EQ(got[4], "sda4   1.0 GiB");
}

TEST_F(Summary, UnreadableSizeAndMissingBlkid) {
    ASSERT_EQ(fx::make_tree(dir.path(), {{"vda", big, "", "", "", {{"vda1", "2048"}}}}), "");
    ::unlink((block + "/vda/vda1/size").c_str());
    blkid = dir.file("no-such-blkid");
    // The partition is still listed: its name and the three-space separator remain, with nothing
    // after them.
    EXPECT_EQ(lines(::disk{"vda"}), std::vector<std::string>{"vda1   "});
}

TEST_F(Summary, PlaceholdersAndDemonstration) {
    ::disk d{"nvme0n1"};
    // No tree is made in this test, so the lines must be generated. Seven are asked for and five
    // come back, and the names take a "p" because the disk's name ends in a digit.
    shot_parts = 7;
    std::vector<std::string> got = lines(d);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4], "nvme0n1p5   1.0 GiB");
    // Zero means an empty summary, unlike -1, which switches the placeholders off.
    shot_parts = 0;
    EXPECT_TRUE(lines(d).empty());
    shot_parts = -1;
    fake = 1;
    EXPECT_EQ(lines(d), (std::vector<std::string>{"nvme0n1p1   1.0 GiB   DATA  ntfs",
                                                  "nvme0n1p2   14.9 GiB   ext4"}));
    // The flag is global, so it is cleared for whatever test runs next; the check above is an
    // EXPECT, so this line is reached even when it fails.
    fake = 0;
}

} // namespace
