// Disk discovery on the system's own files: inside a mount namespace a
// fixture tree is bound over /sys/block, a partition is really mounted so
// that /proc/mounts names it, and the partitions of the disk to install on
// are those of a real loop device (added by partx), so that the real blkid
// reports their labels, types and GPT names.
#include "disks.h"
#include "disks_fixture.h"
#include "flow_env.h"
#include "installer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <vector>

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string make_node(const std::string &dev, const std::string &node) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2)
        return "no device number for " + node;
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0)
        return "mknod " + node + ": " + std::strerror(errno);
    return "";
}

class SysDisks : public ::testing::Test {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        TS_REQUIRE_TOOL("sgdisk");
        TS_REQUIRE_TOOL("partx");
        TS_REQUIRE_TOOL("losetup");
        TS_REQUIRE_TOOL("mkfs.ext4");
        std::string img = dir.file("disk.img");
        ASSERT_EQ(ts::sh("truncate -s 16M " + img +
                         " && sgdisk -o -n 1:2048:+2M -c 1:'EFI system'"
                         " -n 2:0:0 -c 2:root " +
                         img + " >/dev/null")
                      .status,
                  0);
        ts::RunResult r = ts::run({"losetup", "-f", "--show", img});
        ASSERT_EQ(r.status, 0) << r.err;
        loop = trim(r.out);
        name = loop.substr(5);
        ASSERT_EQ(ts::run({"partx", "-a", loop}).status, 0);
        ASSERT_EQ(ts::run({"mkfs.ext4", "-q", "-L", "ROOTFS", loop + "p2"}).status, 0);
    }
    void TearDown() override {
        if (loop.empty())
            return;
        ts::run({"partx", "-d", loop});
        ts::run({"losetup", "-d", loop});
    }
    ts::TempDir dir;
    std::string loop, name;
};

TEST_F(SysDisks, TableAndPartitionSummary) {
    std::string failed = ts::in_namespaces(CLONE_NEWNS, [&]() -> std::string {
        std::string sys = "/sys/block/" + name;
        // Device numbers are read before the fixture hides the real tree.
        std::string e = flow::private_tmp(dir.path(), "");
        if (!e.empty())
            return e;
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0)
            return "mount /run";
        // Device numbers of the loop device and its partitions, read before
        // the fixture hides the real tree.
        std::vector<std::pair<std::string, std::string>> nodes{
            {sys + "/dev", "sdk"},
            {sys + "/" + name + "p1/dev", "sdk1"},
            {sys + "/" + name + "p2/dev", "sdk2"},
            {sys + "/" + name + "p2/dev", "sdm1"}};
        std::vector<std::string> numbers;
        for (const auto &n : nodes)
            numbers.push_back(trim(ts::read_file(n.first).value_or("")));
        std::string p1 = trim(ts::read_file(sys + "/" + name + "p1/size").value_or("0"));
        std::string p2 = trim(ts::read_file(sys + "/" + name + "p2/size").value_or("0"));

        // The devices tree lives in the private /tmp at a fixed path, so the
        // links' targets name nothing but the fixture's own bus path.
        std::string root = "/tmp/sys";
        e = fx::make_tree(root,
                          {
                              {"sdk",
                               "33554432",
                               "ATA     ",
                               "QEMU HARDDISK",
                               "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0",
                               {{"sdk1", p1}, {"sdk2", p2}}},
                              {"sdm",
                               "60000000",
                               "Generic",
                               "Flash Disk",
                               "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0",
                               {{"sdm1", "59000000"}}},
                              {"vdq", "4194304", "0x1af4", "", "pci0000:00/0000:00:04.0/virtio1"},
                              {"nvme7n1", "40000000", "", "Samsung SSD 980",
                               "pci0000:00/0000:00:02.0/nvme/nvme7"},
                              {"sr0", "1000000"},
                              {"ram0", "1000000"},
                          },
                          root + "/devices");
        if (!e.empty())
            return e;
        // The real loop device stays reachable under its own name, as blkid
        // finds a partition's disk through it; the scan skips it.
        if (::symlink(("/sys/devices/virtual/block/" + name).c_str(),
                      (root + "/block/" + name).c_str()) != 0)
            return "symlink " + name;
        if (::mount((root + "/block").c_str(), "/sys/block", nullptr, MS_BIND, nullptr) != 0)
            return std::string("bind /sys/block: ") + std::strerror(errno);
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
            return "mount /dev";
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            e = make_node(numbers[i], "/dev/" + nodes[i].second);
            if (!e.empty())
                return e;
        }
        for (auto [node, maj, min] : {std::tuple{"null", 1, 3}, {"zero", 1, 5}, {"urandom", 1, 9}})
            ::mknod(("/dev/" + std::string(node)).c_str(), S_IFCHR | 0666, makedev(maj, min));
        ::mkdir("/tmp/live", 0755);
        if (::mount("/dev/sdm1", "/tmp/live", "ext4", MS_RDONLY, nullptr) != 0)
            return std::string("mount /dev/sdm1: ") + std::strerror(errno);

        flow::checks ck;
        fake = 0;
        sel = -1;
        img_bytes = 12955173888ULL;
        scan_disks();
        std::vector<std::string> got;
        for (int i = 0; i < ndisks; ++i) {
            char size[40];
            human(disks[i].size, size, sizeof size);
            got.push_back(std::string(disks[i].name) + "|" + disks[i].desc + "|" + disks[i].tran +
                          "|" + size + "|" + std::to_string(disks[i].state));
        }
        ck.eq(got,
              std::vector<std::string>{"nvme7n1|Samsung SSD 980|NVMe|19.1 GiB|0",
                                       "sdk|ATA QEMU HARDDISK|SATA|16.0 GiB|0",
                                       "sdm|Generic Flash Disk|USB|28.6 GiB|1",
                                       "vdq||virtio|2.0 GiB|2"},
              "disk table");
        ck.eq(sel, 0, "first usable disk selected");

        sel = 1;
        scan_disks();
        ck.eq(sel, 1, "selection kept");
        char lines[max_part_lines][part_line_size];
        int n = part_summary(lines);
        ck.eq(std::vector<std::string>(lines, lines + n),
              std::vector<std::string>{"sdk1   2 MiB   EFI system", "sdk2   13 MiB   ROOTFS  ext4"},
              "partition summary");

        // The summary is kept while the confirm page redraws, and read
        // again after a rescan.
        ::umount("/tmp/live");
        ts::RunResult l = ts::run({"e2label", "/dev/sdk2", "RENAMED"});
        ck.eq(l.status, 0, "e2label " + l.err);
        n = part_summary(lines);
        ck.eq(std::string(n == 2 ? lines[1] : ""), std::string("sdk2   13 MiB   ROOTFS  ext4"),
              "kept summary");
        scan_disks();
        n = part_summary(lines);
        ck.eq(std::string(n == 2 ? lines[1] : ""), std::string("sdk2   13 MiB   RENAMED  ext4"),
              "summary after a rescan");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

} // namespace
