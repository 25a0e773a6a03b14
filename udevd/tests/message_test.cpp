// The message handler on crafted datagrams: what is accepted, stored, linked,
// removed and re-broadcast.
#include "fixture.h"
#include "testsupport.h"
#include "udevd.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using fixture::kernel_message;
using strings = std::vector<std::string>;

// What one datagram led to. The monitor member keeps its defaults, with well_formed false, when
// nothing was broadcast.
struct result {
    bool counted;
    bool broadcast;
    fixture::monitor_message monitor;
};

// Runs one datagram through the real handler and decodes the bytes it would send. Port 0 marks the
// kernel as the sender; any other value stands for a user-space socket.
result handle(const std::string &dgram, uint32_t port = 0) {
    std::vector<char> out(udevd::monitor_size);
    udevd::handled h = udevd::handle_message(dgram, port, out);
    result r{h.counted, h.monitor_len > 0, {}};
    if (r.broadcast)
        r.monitor = fixture::decode_monitor(std::string_view(out.data(), h.monitor_len));
    return r;
}

// Uses lstat so that a link counts even when its target is absent. The tests create no device
// nodes behind links such as /dev/char/226:0, and stat would report those links as missing.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every test gets its own /run and /dev, and a fixture sysfs root.
class Handler : public ::testing::Test {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        std::string err = fixture::private_run_and_dev();
        ASSERT_EQ(err, "");
        // Set only once both mounts are in place. TearDown also runs when SetUp stops early, and
        // without this flag it would then detach the host's own /run and /dev.
        mounted_ = true;
        setenv("KAVRIN_SYSFS", sys.root.c_str(), 1);
        setenv("KAVRIN_FSPROBE", fsprobe.c_str(), 1);
    }
    void TearDown() override {
        if (mounted_)
            fixture::release_run_and_dev();
        unsetenv("KAVRIN_SYSFS");
        unsetenv("KAVRIN_FSPROBE");
    }

    // A graphics card below PCI 0000:00:02.0, as in the record example.
    strings card(const char *action = "add") {
        // The card's directory lies inside the PCI device's directory, and the expected ID_PATH,
        // pci-0000:00:02.0, takes its address from that parent. Tests also call this helper just
        // to get the expected variables; repeating it is fine because the tree builder replaces
        // the subsystem link.
        sys.device("pci0000:00/0000:00:02.0", "pci");
        sys.device("pci0000:00/0000:00:02.0/drm/card0", "drm");
        return {std::string("ACTION=") + action,
                "DEVPATH=/devices/pci0000:00/0000:00:02.0/drm/card0",
                "SUBSYSTEM=drm",
                "DEVNAME=dri/card0",
                "DEVTYPE=drm_minor",
                "MAJOR=226",
                "MINOR=0",
                "SEQNUM=7"};
    }
    // Unlike card, this makes no sysfs directory. The links expected for these partitions come
    // from the UUID and LABEL text a test writes to the fsprobe file. For example, disk("sda1", 1)
    // is block device 8:1, whose record is named b8:1.
    strings disk(const std::string &devname, int minor, const char *action = "add") {
        return {std::string("ACTION=") + action,
                "DEVPATH=/devices/virtual/block/" + devname,
                "SUBSYSTEM=block",
                "DEVNAME=" + devname,
                "DEVTYPE=partition",
                "MAJOR=8",
                "MINOR=" + std::to_string(minor),
                "SEQNUM=9"};
    }

    // Must stay ahead of sys and fsprobe: members are initialized in declaration order, and both
    // take their paths from this directory.
    ts::TempDir dir;
    fixture::sysfs_tree sys{dir.file("sys")};
    std::string fsprobe = dir.file("fsprobe");
    bool mounted_ = false;
};

TEST_F(Handler, GraphicsCardRecordTagsAndLinks) {
    result r = handle(kernel_message(card()));
    ASSERT_TRUE(r.counted);
    // The comparison covers the order of lines as well as their content: links, time, properties,
    // tags, current tags, version. Link names are stored relative to /dev.
    EXPECT_EQ(fixture::record_lines("/run/udev/data/c226:0"),
              (strings{"S:dri/by-path/pci-0000:00:02.0-card", "I:", "E:ID_PATH=pci-0000:00:02.0",
                       "E:ID_PATH_TAG=pci-0000_00_02_0", "E:ID_SEAT=seat0",
                       "E:TAGS=:seat:master-of-seat:", "E:CURRENT_TAGS=:seat:master-of-seat:",
                       "G:seat", "G:master-of-seat", "Q:seat", "Q:master-of-seat", "V:1"}));
    auto record = ts::read_file("/run/udev/data/c226:0");
    ASSERT_TRUE(record);
    // The time line is microseconds since the epoch plus one.
    size_t at = record->find("\nI:");
    ASSERT_NE(at, std::string::npos);
    // Adding 3 skips the newline and "I:", and stoull stops at the end of the line. The bound is
    // 1600000000 seconds expressed in microseconds, so a time written in seconds or milliseconds
    // would fail.
    EXPECT_GT(std::stoull(record->substr(at + 3)), 1600000000ULL * 1000000ULL);

    EXPECT_TRUE(exists("/run/udev/tags/seat/c226:0"));
    EXPECT_TRUE(exists("/run/udev/tags/master-of-seat/c226:0"));
    // Link targets are relative, with one "../" for each directory between the link and /dev: one
    // for char/226:0, two for dri/by-path/.
    EXPECT_EQ(fixture::link_target("/dev/char/226:0"), "../dri/card0");
    EXPECT_EQ(fixture::link_target("/dev/dri/by-path/pci-0000:00:02.0-card"), "../../dri/card0");
}

TEST_F(Handler, MonitorMessageOfAnAddEvent) {
    result r = handle(kernel_message(card()));
    ASSERT_TRUE(r.broadcast);
    const auto &m = r.monitor;
    ASSERT_TRUE(m.well_formed);
    EXPECT_EQ(m.prefix, "libudev");
    EXPECT_EQ(m.magic, 0xfeedcafeU);
    EXPECT_EQ(m.header_size, 40U);
    EXPECT_EQ(m.properties_off, 40U);
    EXPECT_EQ(m.subsystem_hash, udevd::monitor_hash("drm"));
    EXPECT_EQ(m.devtype_hash, udevd::monitor_hash("drm_minor"));
    // With every tag bit set, libudev's socket filter, which looks for its tag's bits here, lets
    // the message through for whatever tag a client asked for.
    EXPECT_EQ(m.tag_hi, 0xffffffffU);
    EXPECT_EQ(m.tag_lo, 0xffffffffU);
    // The message repeats the kernel's variables unchanged and in their order, then adds the
    // derived ones. The vectors are compared whole, so a reordered, missing or extra entry fails.
    strings expected = card();
    for (const char *p : {"ID_PATH=pci-0000:00:02.0", "ID_PATH_TAG=pci-0000_00_02_0",
                          "ID_SEAT=seat0", "DEVLINKS=/dev/dri/by-path/pci-0000:00:02.0-card",
                          "TAGS=:seat:master-of-seat:", "USEC_INITIALIZED=1"})
        expected.push_back(p);
    EXPECT_EQ(m.properties, expected);
}

// The header hashes are the ones libudev's own socket filter compares
// against: the constants below are what it compiles for these subsystems.
TEST(MonitorHash, MatchesTheLibudevFilter) {
    EXPECT_EQ(udevd::monitor_hash("input"), 0xc1a28470U);
    EXPECT_EQ(udevd::monitor_hash("drm"), 0x16664179U);
    EXPECT_EQ(udevd::monitor_hash("net"), 0xa74d3cc8U);
    EXPECT_EQ(udevd::monitor_hash("block"), 0xf0031db7U);
    EXPECT_EQ(udevd::monitor_hash(""), 0U);
}

TEST_F(Handler, MessageFromUserSpaceIsNeitherHandledNorCounted) {
    // The datagram is the same one that other tests see accepted, so the nonzero sender port alone
    // causes the refusal.
    result r = handle(kernel_message(card()), 4242);
    EXPECT_FALSE(r.counted);
    EXPECT_FALSE(r.broadcast);
    EXPECT_FALSE(exists("/run/udev/data/c226:0"));
}

// Datagrams that are counted but neither stored nor broadcast.
TEST_F(Handler, MalformedDatagramsAreCountedAndIgnored) {
    // The explicit lengths keep the embedded NULs, since a string built from a plain literal would
    // end at the first one. In the last case "add@/x", "ACTION" and "DEVPATH" with their NULs take
    // 7 + 7 + 8 = 22 bytes.
    const struct {
        const char *name;
        std::string dgram;
    } cases[] = {
        {"empty", ""},
        {"no at-sign",
         std::string("add/devices/x\0ACTION=add\0DEVPATH=/devices/x\0SUBSYSTEM=drm\0", 50)},
        {"header without variables", std::string("add@/devices/x\0", 15)},
        {"header without terminator", "add@/devices/x"},
        {"no action", std::string("add@/x\0DEVPATH=/x\0SUBSYSTEM=drm\0", 32)},
        {"no devpath", std::string("add@/x\0ACTION=add\0SUBSYSTEM=drm\0", 32)},
        {"entries without =", std::string("add@/x\0ACTION\0DEVPATH\0", 22)},
    };
    for (const auto &c : cases) {
        result r = handle(c.dgram);
        EXPECT_TRUE(r.counted) << c.name;
        EXPECT_FALSE(r.broadcast) << c.name;
    }
    // Checked before the good event below, which creates this directory. Its absence shows that
    // none of the bad datagrams got as far as storing a record.
    EXPECT_FALSE(exists("/run/udev/data"));
    // The next well-formed event is handled as usual.
    EXPECT_TRUE(handle(kernel_message(card())).broadcast);
    EXPECT_TRUE(exists("/run/udev/data/c226:0"));
}

// A datagram that fills the whole receive buffer with no terminator at all
// is read no further than its length.
TEST_F(Handler, FullBufferWithoutTerminator) {
    std::string dgram = kernel_message(card());
    // The 8 is the length of "DEVNAME=", so the padding brings the datagram to exactly the buffer
    // size. The added entry has no NUL after it.
    dgram += "DEVNAME=" + std::string(udevd::recv_buffer_size - dgram.size() - 8, 'z');
    ASSERT_EQ(dgram.size(), udevd::recv_buffer_size);
    result r = handle(dgram);
    ASSERT_TRUE(r.broadcast);
    // The link still names the first DEVNAME, so the unterminated one did not replace it.
    EXPECT_EQ(fixture::link_target("/dev/char/226:0"), "../dri/card0");
}

// A truncated message keeps the entries that arrived whole; the cut-off one
// is dropped rather than read past the end.
TEST_F(Handler, TruncatedLastEntryIsDropped) {
    std::string dgram = kernel_message(card());
    dgram += "ID_EXTRA=unterminated";
    result r = handle(dgram);
    ASSERT_TRUE(r.broadcast);
    // The 6 are the derived entries: ID_PATH, ID_PATH_TAG, ID_SEAT, DEVLINKS, TAGS and
    // USEC_INITIALIZED. Had the cut-off entry been kept, there would be 7.
    EXPECT_EQ(r.monitor.properties.size(), card().size() + 6);
    for (const auto &p : r.monitor.properties)
        EXPECT_EQ(p.find("ID_EXTRA"), std::string::npos);
}

TEST_F(Handler, EntriesWithoutEqualsAreSkipped) {
    strings vars = card();
    // Placed between ACTION and DEVPATH, so the checks below also show that parsing carries on
    // after the bad entry and leaves no gap in its place.
    vars.insert(vars.begin() + 1, "JUNK");
    result r = handle(kernel_message(vars));
    ASSERT_TRUE(r.broadcast);
    EXPECT_EQ(r.monitor.properties[0], "ACTION=add");
    EXPECT_EQ(r.monitor.properties[1], "DEVPATH=/devices/pci0000:00/0000:00:02.0/drm/card0");
    EXPECT_TRUE(exists("/run/udev/data/c226:0"));
}

// The 65th variable and a variable longer than 319 bytes are neither
// recognised nor re-broadcast; 319 bytes still are.
TEST_F(Handler, VariableCountAndLengthLimits) {
    struct limit_case {
        const char *name;
        strings vars;
        bool devname_seen;
    };
    // Has no DEVNAME, so each case below decides by position or length whether one is seen.
    strings base = {"ACTION=add", "DEVPATH=/devices/virtual/misc/m", "SUBSYSTEM=misc", "MAJOR=10",
                    "MINOR=5"};
    strings sixty_four = base;
    // Adds FILL5=x to FILL63=x after the five base variables, which makes 64. One case then
    // appends DEVNAME as the 65th; the other overwrites FILL63 with it, so that it is the 64th.
    while (sixty_four.size() < 64)
        sixty_four.push_back("FILL" + std::to_string(sixty_four.size()) + "=x");
    strings over_count = sixty_four;
    over_count.push_back("DEVNAME=late");
    strings at_count = sixty_four;
    at_count.back() = "DEVNAME=late";
    // The limit counts the name and "=" but not the NUL: 8 characters of "DEVNAME=" plus 311 of
    // padding make 319.
    std::string pad319 = "DEVNAME=" + std::string(319 - 8, 'a');
    std::string pad320 = "DEVNAME=" + std::string(320 - 8, 'a');
    strings len_ok = base, len_over = base;
    len_ok.push_back(pad319);
    len_over.push_back(pad320);
    const limit_case cases[] = {
        {"64th variable", at_count, true},
        {"65th variable", over_count, false},
        {"319 bytes", len_ok, true},
        {"320 bytes", len_over, false},
    };
    for (const auto &c : cases) {
        // The cases share device number 10:5, so a link left by the previous one could otherwise
        // be taken for this one's result.
        unlink("/dev/char/10:5");
        result r = handle(kernel_message(c.vars));
        ASSERT_TRUE(r.broadcast) << c.name;
        bool in_message = false;
        for (const auto &p : r.monitor.properties)
            in_message = in_message || p.rfind("DEVNAME=", 0) == 0;
        EXPECT_EQ(in_message, c.devname_seen) << c.name;
        // The device-number link names devname, which stays empty when the
        // variable was not stored.
        std::string target = fixture::link_target("/dev/char/10:5");
        EXPECT_EQ(target != "../", c.devname_seen) << c.name << " -> " << target;
    }
}

TEST_F(Handler, AddWithoutSubsystemIsBroadcastButNotStored) {
    strings vars = {"ACTION=add", "DEVPATH=/devices/virtual/x/y", "SEQNUM=3"};
    result r = handle(kernel_message(vars));
    ASSERT_TRUE(r.broadcast);
    // Equal to the input, so no derived entry was added, not even USEC_INITIALIZED, which an
    // ordinary add event carries.
    EXPECT_EQ(r.monitor.properties, vars);
    EXPECT_EQ(r.monitor.subsystem_hash, 0U);
    EXPECT_FALSE(exists("/run/udev/data"));
}

TEST_F(Handler, RemoveUndoesRecordTagsAndLinks) {
    handle(kernel_message(card()));
    ASSERT_TRUE(exists("/dev/dri/by-path/pci-0000:00:02.0-card"));
    result r = handle(kernel_message(card("remove")));
    ASSERT_TRUE(r.broadcast);
    // A removal is passed on with the kernel's variables alone; the tags and links from the add
    // event are not repeated in it.
    EXPECT_EQ(r.monitor.properties, card("remove"));
    for (const char *gone : {"/run/udev/data/c226:0", "/run/udev/tags/seat/c226:0",
                             "/run/udev/tags/master-of-seat/c226:0", "/dev/char/226:0",
                             "/dev/dri/by-path/pci-0000:00:02.0-card"})
        EXPECT_FALSE(exists(gone)) << gone;
    // Tag directories stay.
    EXPECT_TRUE(exists("/run/udev/tags/seat"));
}

// A change that no longer derives a link leaves it behind, unlisted.
TEST_F(Handler, ChangeRewritesTheRecordAndKeepsStaleLinks) {
    // The first probe result gives the partition a by-uuid and a by-label link. The second,
    // written before the change event, has lost the label.
    ts::write_file(fsprobe, "/dev/sda1: UUID=\"1111\" LABEL=\"old\"\n");
    handle(kernel_message(disk("sda1", 1)));
    ts::write_file(fsprobe, "/dev/sda1: UUID=\"1111\"\n");
    handle(kernel_message(disk("sda1", 1, "change")));
    // The record is written anew rather than merged, so nothing of the label remains in it.
    EXPECT_EQ(fixture::record_lines("/run/udev/data/b8:1"),
              (strings{"S:disk/by-uuid/1111", "I:", "E:ID_FS_UUID=1111", "V:1"}));
    handle(kernel_message(disk("sda1", 1, "remove")));
    EXPECT_FALSE(exists("/dev/disk/by-uuid/1111"));
    EXPECT_FALSE(exists("/dev/block/8:1"));
    // Removal took away the link the latest record listed. The label link had dropped out of that
    // record, so it outlives its device.
    EXPECT_EQ(fixture::link_target("/dev/disk/by-label/old"), "../../sda1");
}

TEST_F(Handler, LaterDeviceOwnsASharedLinkAndEitherRemovalDropsIt) {
    ts::write_file(fsprobe, "/dev/sda1: LABEL=\"same\"\n/dev/sdb1: LABEL=\"same\"\n");
    handle(kernel_message(disk("sda1", 1)));
    // Minor 17 gives this partition its own record, b8:17, so the two devices share nothing but
    // the label link.
    handle(kernel_message(disk("sdb1", 17)));
    EXPECT_EQ(fixture::link_target("/dev/disk/by-label/same"), "../../sdb1");
    // The link points at sdb1 by now, yet removing sda1 deletes it: sda1's record still lists the
    // name, and whose node the link leads to makes no difference.
    handle(kernel_message(disk("sda1", 1, "remove")));
    EXPECT_FALSE(exists("/dev/disk/by-label/same"));
}

TEST_F(Handler, NetworkDeviceIds) {
    sys.file("virtual/net/d0/ifindex", "7\n");
    strings add = {"ACTION=add", "DEVPATH=/devices/virtual/net/d0", "SUBSYSTEM=net", "INTERFACE=d0",
                   "IFINDEX=7"};
    handle(kernel_message(add));
    EXPECT_TRUE(exists("/run/udev/data/n7"));
    // By the time the removal is handled the directory is usually gone; the
    // event's own IFINDEX still finds the record.
    std::filesystem::remove_all(sys.root + "/devices/virtual/net/d0");
    // Same event apart from the action. IFINDEX=7 is kept, which lets the handler arrive at n7
    // without the ifindex file.
    strings remove = add;
    remove[0] = "ACTION=remove";
    handle(kernel_message(remove));
    EXPECT_FALSE(exists("/run/udev/data/n7"));
}

TEST_F(Handler, DeviceIdTable) {
    // d1 has a blank before its newline and must still read as 12; d2 has no digits and must read
    // as 0.
    sys.file("virtual/net/d1/ifindex", "12 \n");
    sys.file("virtual/net/d2/ifindex", "\n");
    struct id_case {
        strings vars;
        const char *id;
    };
    // Numbered devices use b for block and c for other subsystems, followed by major:minor.
    // MAJOR=-1 wraps to 4294967295 as an unsigned 32-bit value. Network devices use n and the
    // index, taken here from sysfs as no IFINDEX is given, with 0 when the file is blank or
    // absent. The rest use +subsystem: and the last path component, or the whole path when it has
    // no slash.
    const id_case cases[] = {
        {{"SUBSYSTEM=block", "MAJOR=8", "MINOR=1", "DEVPATH=/devices/x/sda1"}, "b8:1"},
        {{"SUBSYSTEM=input", "MAJOR=13", "MINOR=67", "DEVPATH=/devices/x/event3"}, "c13:67"},
        {{"SUBSYSTEM=misc", "MAJOR=-1", "MINOR=2", "DEVPATH=/devices/x/m"}, "c4294967295:2"},
        {{"SUBSYSTEM=net", "DEVPATH=/devices/virtual/net/d1"}, "n12"},
        {{"SUBSYSTEM=net", "DEVPATH=/devices/virtual/net/d2"}, "n0"},
        {{"SUBSYSTEM=net", "DEVPATH=/devices/virtual/net/gone"}, "n0"},
        {{"SUBSYSTEM=pci", "DEVPATH=/devices/pci0000:00/0000:00:02.0"}, "+pci:0000:00:02.0"},
        {{"SUBSYSTEM=module", "DEVPATH=noslash"}, "+module:noslash"},
    };
    for (const auto &c : cases) {
        strings vars = c.vars;
        // Events without an ACTION are rejected, so the table leaves it out and it is added here
        // for all cases.
        vars.insert(vars.begin(), "ACTION=add");
        auto e = std::make_unique<udevd::uev>();
        ASSERT_TRUE(udevd::parse_event(kernel_message(vars), *e));
        char syspath[udevd::syspath_size];
        // The order matters: the path is built from the parsed event, and the identifier of a
        // network device is then looked up below that path.
        udevd::make_syspath(*e, syspath);
        char id[udevd::db_name_size];
        udevd::db_name(*e, syspath, id);
        EXPECT_STREQ(id, c.id);
    }
}

// The kernel's variables fill at most 6656 bytes of the message; derived
// properties follow while the total is at most 6655, then TAGS and
// USEC_INITIALIZED.
TEST(MonitorMessage, PropertyBudget) {
    auto e = std::make_unique<udevd::uev>();
    auto p = std::make_unique<udevd::props>();
    strings vars = {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=drm"};
    // 300-byte entries (with the NUL): 22 fit in 6656 bytes next to the
    // first three, the 23rd would pass it.
    for (int i = 0; i < 40; ++i) {
        // "V100=" is 5 characters, so 294 of padding follow to reach 299, and the NUL makes 300.
        // The first three variables take 11 + 19 + 14 = 44 bytes, so 22 of these bring the total
        // to 6644 and a 23rd would make it 6944.
        std::string v = "V" + std::to_string(100 + i) + "=";
        vars.push_back(v + std::string(299 - v.size(), 'x'));
    }
    ASSERT_TRUE(udevd::parse_event(kernel_message(vars), *e));
    // Each of these takes 155 bytes with its NUL. From 6644 the first is still allowed and brings
    // the total to 6799, which is past the limit, so the other 47 are left out.
    for (int i = 0; i < 48; ++i)
        udevd::addp(*p, "P%02d=%s", i, std::string(150, 'y').c_str());
    udevd::addtag(*p, "seat");
    std::vector<char> out(udevd::monitor_size);
    size_t len = udevd::build_monitor(*e, *p, true, out);
    auto m = fixture::decode_monitor(std::string_view(out.data(), len));
    ASSERT_TRUE(m.well_formed);
    size_t total = 0, kernel_bytes = 0, props_added = 0;
    // Entries are told apart by first letter: P for the derived ones made above, V, A, D or S for
    // the kernel's. TAGS and USEC_INITIALIZED match neither group and count towards the total
    // alone.
    for (const auto &s : m.properties) {
        if (s[0] == 'P') {
            // At this point the total covers just the entries before this one. A property may
            // start within the budget and end beyond it.
            EXPECT_LE(total, udevd::monitor_prop_budget) << s;
            ++props_added;
        } else if (s[0] == 'V' || s[0] == 'A' || s[0] == 'D' || s[0] == 'S') {
            kernel_bytes = total + s.size() + 1;
        }
        total += s.size() + 1;
    }
    EXPECT_LE(kernel_bytes, udevd::monitor_env_budget);
    // Less than one 300-byte entry of room is left, so the kernel's variables stopped at the limit
    // and not earlier.
    EXPECT_GT(kernel_bytes + 300, udevd::monitor_env_budget);
    // Properties stopped because the budget was passed, not because they ran out.
    EXPECT_LT(props_added, 48U);
    // 12 and 19 are the sizes of "TAGS=:seat:" and "USEC_INITIALIZED=1" with their NULs. Taking
    // them off leaves the total at which the derived properties stopped.
    EXPECT_GT(total - 12 - 19, udevd::monitor_prop_budget);
    ASSERT_GE(m.properties.size(), 2U);
    EXPECT_EQ(m.properties[m.properties.size() - 2], "TAGS=:seat:");
    EXPECT_EQ(m.properties.back(), "USEC_INITIALIZED=1");
    EXPECT_LE(total, udevd::monitor_props_max);
}

// DEVLINKS lists the links' /dev paths separated by spaces. Links of up to
// 4095 characters cannot all fit in the message: those that do not fit whole
// are left out, never cut, and TAGS and USEC_INITIALIZED still follow.
TEST(MonitorMessage, DevlinksHoldWholeLinksOnly) {
    // In the third case the short link "c" is missing from the wanted entry too: the list ends at
    // the first link that does not fit, and later ones are not tried.
    struct {
        const char *name;
        std::vector<std::string> links;
        std::string want; // "" for no DEVLINKS entry
    } const cases[] = {
        {"one", {"disk/by-uuid/0a1b"}, "DEVLINKS=/dev/disk/by-uuid/0a1b"},
        {"two",
         {"disk/by-uuid/0a1b", "disk/by-label/Test_Disk"},
         "DEVLINKS=/dev/disk/by-uuid/0a1b /dev/disk/by-label/Test_Disk"},
        {"the second does not fit",
         {"a/" + std::string(4000, 'x'), "b/" + std::string(4000, 'y'), "c"},
         "DEVLINKS=/dev/a/" + std::string(4000, 'x')},
        {"none", {}, ""},
    };
    for (const auto &c : cases) {
        auto e = std::make_unique<udevd::uev>();
        auto p = std::make_unique<udevd::props>();
        ASSERT_TRUE(udevd::parse_event(
            kernel_message({"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=block"}), *e));
        udevd::addp(*p, "ID_FS_TYPE=ext4");
        // The link goes through "%s" because addlink takes a format string; a percent sign in a
        // link name would otherwise be read as a conversion.
        for (const auto &l : c.links)
            udevd::addlink(*p, "%s", l.c_str());
        for (const char *t : {"seat", "uaccess"})
            udevd::addtag(*p, t);
        std::vector<char> out(udevd::monitor_size);
        size_t len = udevd::build_monitor(*e, *p, true, out);
        auto m = fixture::decode_monitor(std::string_view(out.data(), len));
        ASSERT_TRUE(m.well_formed) << c.name;
        strings want = {"ACTION=add", "DEVPATH=/devices/x", "SUBSYSTEM=block", "ID_FS_TYPE=ext4"};
        // Without links the entry is missing altogether, rather than present with nothing after
        // the "=".
        if (!c.want.empty())
            want.push_back(c.want);
        want.push_back("TAGS=:seat:uaccess:");
        want.push_back("USEC_INITIALIZED=1");
        EXPECT_EQ(m.properties, want) << c.name;
    }
}

TEST_F(Handler, MakeLinkReplacesAndReportsFailures) {
    ts::write_file("/dev/taken", "old");
    // The second argument is a name below /dev, the first the text stored in the link. A regular
    // file already at that name gives way to the link.
    udevd::make_link("sda", "taken");
    EXPECT_EQ(fixture::link_target("/dev/taken"), "sda");
    // An empty directory has to give way as well, and unlink alone cannot remove one.
    mkdir("/dev/emptydir", 0755);
    udevd::make_link("sda", "emptydir");
    EXPECT_EQ(fixture::link_target("/dev/emptydir"), "sda");
    // A regular file used as a parent directory makes the link impossible, which gives the "Not a
    // directory" error expected below. Capturing starts after this, so output from the earlier
    // calls is not part of the comparison.
    ts::write_file("/dev/file", "");
    testing::internal::CaptureStderr();
    udevd::make_link("sda", "file/x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kavrin-udevd: symlink /dev/file/x: Not a directory\n");
}

TEST(Slurp, TrimsAndReportsFailure) {
    ts::TempDir d;
    ts::write_file(d.file("a"), "42 \n\n");
    ts::write_file(d.file("e"), " \n");
    char buf[32];
    // The result is the length after trailing white space is trimmed: five bytes in the file, two
    // returned.
    EXPECT_EQ(udevd::slurp(d.file("a").c_str(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "42");
    // A file holding just white space gives 0, which callers can tell from the -1 of a file that
    // cannot be read.
    EXPECT_EQ(udevd::slurp(d.file("e").c_str(), buf, sizeof buf), 0);
    EXPECT_EQ(udevd::slurp(d.file("missing").c_str(), buf, sizeof buf), -1);
    ts::write_file(d.file("long"), std::string(100, '9'));
    // One of the 32 bytes is kept for the NUL, so a longer file is cut to 31 characters and is not
    // treated as an error.
    EXPECT_EQ(udevd::slurp(d.file("long").c_str(), buf, sizeof buf), 31);
}

// drain on a datagram socket pair: queued messages are handled and counted,
// and coldplug's wait stops as soon as the count is reached. Datagrams
// without an at-sign are counted without touching the file system.
TEST(Drain, TimeoutZeroHandlesWhatIsQueued) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    // Starts above zero to show that drain adds to the counter and does not overwrite it: 5 stays
    // 5 on an empty queue and becomes 8 after three datagrams.
    int counter = 5;
    EXPECT_EQ(udevd::drain(sv[0], 0, &counter), 0);
    EXPECT_EQ(counter, 5);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(sv[1], "noise", 5, 0), 5);
    EXPECT_EQ(udevd::drain(sv[0], 0, &counter), 3);
    EXPECT_EQ(counter, 8);
    // The counter is optional, so a null pointer must be accepted.
    EXPECT_EQ(udevd::drain(sv[0], 0, nullptr), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(Drain, ReceiveErrorReturnsMinusOneAndLeavesTheCounter) {
    // /dev/null opens without trouble but is no socket, so receiving from it fails with ENOTSOCK.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int counter = 2;
    EXPECT_EQ(udevd::drain(fd, 0, &counter), -1);
    EXPECT_EQ(counter, 2);
    close(fd);
}

TEST(ColdplugWait, StopsWhenEveryTriggeredEventIsHandled) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(sv[1], "noise", 5, 0), 5);
    int counter = 0;
    // The result is the number of rounds used. All three datagrams are already queued, so one
    // round takes the counter to 3.
    EXPECT_EQ(udevd::coldplug_wait(sv[0], 3, &counter), 1);
    EXPECT_EQ(counter, 3);
    // The counter already stands at the wanted 3, so the wait ends before its first round.
    EXPECT_EQ(udevd::coldplug_wait(sv[0], 3, &counter), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(ColdplugWait, GivesUpAfterFiftyRounds) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    // One datagram for a wanted count of two: the counter stops at 1, and the limit on rounds is
    // what ends the wait.
    ASSERT_EQ(send(sv[1], "noise", 5, 0), 5);
    int counter = 0;
    EXPECT_EQ(udevd::coldplug_wait(sv[0], 2, &counter), 50);
    EXPECT_EQ(counter, 1);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
