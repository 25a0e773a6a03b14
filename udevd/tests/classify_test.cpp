// Classification on fixture sysfs trees and identity lists.
#include "fixture.h"
#include "testsupport.h"
#include "udevd.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

// Copies of what classify put into props. Order is kept, so the comparisons below also check the
// order of entries.
struct derived {
    strings properties, tags, links;
};

// Gives each test a sysfs tree and an identity list of its own and points the daemon code at them
// through the environment. The list file does not exist until a test writes it.
class Classify : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KAVRIN_SYSFS", sys.root.c_str(), 1);
        setenv("KAVRIN_FSPROBE", fsprobe.c_str(), 1);
    }
    // The environment belongs to the whole process, so a test run later must not inherit paths of
    // this one's directory.
    void TearDown() override {
        unsetenv("KAVRIN_SYSFS");
        unsetenv("KAVRIN_FSPROBE");
    }

    // Classifies one "add" event without a socket or the database: it fills the event by hand,
    // derives the syspath from it and copies the result out before the event and props are freed.
    // DEVPATH starts with "/devices/", unlike the paths given to sys.device.
    derived run(const std::string &subsystem, const std::string &devpath,
                const std::string &devname) {
        auto e = std::make_unique<udevd::uev>();
        auto p = std::make_unique<udevd::props>();
        udevd::set_text(e->subsystem, sizeof e->subsystem, subsystem);
        udevd::set_text(e->devpath, sizeof e->devpath, devpath);
        udevd::set_text(e->devname, sizeof e->devname, devname);
        udevd::set_text(e->action, sizeof e->action, "add");
        char syspath[udevd::syspath_size];
        udevd::make_syspath(*e, syspath);
        udevd::classify(*e, syspath, *p);
        derived d;
        for (int i = 0; i < p->prop_count; ++i)
            d.properties.push_back(p->properties[i]);
        for (int i = 0; i < p->tag_count; ++i)
            d.tags.push_back(p->tags[i]);
        for (int i = 0; i < p->link_count; ++i)
            d.links.push_back(p->links[i]);
        return d;
    }

    // An input device INPUT (the inputN directory, relative to devices/)
    // with its capability files, and its event node below it.
    void input_device(const std::string &input, const std::string &ev, const std::string &key,
                      const std::string &rel = "0", const std::string &abs = "0") {
        // The capabilities belong to the inputN directory and not to the nodes, so event5 and
        // mouse0 share them. A test may call this again for the same directory to change the
        // bitmaps.
        sys.device(input, "input");
        sys.file(input + "/capabilities/ev", ev + "\n");
        sys.file(input + "/capabilities/key", key + "\n");
        sys.file(input + "/capabilities/rel", rel + "\n");
        sys.file(input + "/capabilities/abs", abs + "\n");
        sys.device(input + "/event5", "input");
        sys.device(input + "/mouse0", "input");
    }

    // Must stay the first member: the initialisers of sys and fsprobe call dir.file, and members
    // are initialised in order of declaration.
    ts::TempDir dir;
    fixture::sysfs_tree sys{dir.file("sys")};
    std::string fsprobe = dir.file("fsprobe");
};

// Key words as the kernel prints them, most significant first.
constexpr char keyboard_keys[] = "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe";

// The path joins the PCI ancestor with the USB interface, whose bus number is replaced by 0:
// 1-1:1.0 becomes usb-0:1:1.0. The hid device in between adds nothing. The tag form turns ':' and
// '.' into '_' but keeps '-'.
TEST_F(Classify, UsbKeyboardBelowPci) {
    const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
    sys.device("pci0000:00/0000:00:14.0", "pci");
    sys.device("pci0000:00/0000:00:14.0/usb1", "usb");
    sys.device("pci0000:00/0000:00:14.0/usb1/1-1", "usb");
    sys.device(usb, "usb");
    sys.device(usb + "/0003:046D:C31C.0001", "hid");
    const std::string input = usb + "/0003:046D:C31C.0001/input/input5";
    input_device(input, "120013", keyboard_keys);
    derived d = run("input", "/devices/" + input + "/event5", "input/event5");
    EXPECT_EQ(d.properties, (strings{"ID_PATH=pci-0000:00:14.0-usb-0:1:1.0",
                                     "ID_PATH_TAG=pci-0000_00_14_0-usb-0_1_1_0", "ID_INPUT=1",
                                     "ID_INPUT_KEY=1", "ID_INPUT_KEYBOARD=1", "ID_SEAT=seat0"}));
    EXPECT_EQ(d.tags, strings{"seat"});
    EXPECT_EQ(d.links, strings{"input/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd"});
}

// With no PCI ancestor the USB name is used unchanged, so 2-3 gives usb-2-3. For i8042 the walk
// passes the serio device and takes the platform one. ID_PATH is expected as the first property,
// hence front().
TEST_F(Classify, UsbWithoutPciAndPlatformPaths) {
    sys.device("usbhost/usb2/2-3", "usb");
    input_device("usbhost/usb2/2-3/input/input5", "3", "fffffffe");
    EXPECT_EQ(run("input", "/devices/usbhost/usb2/2-3/input/input5/event5", "input/event5")
                  .properties.front(),
              "ID_PATH=usb-2-3");
    sys.device("platform/i8042", "platform");
    sys.device("platform/i8042/serio0", "serio");
    input_device("platform/i8042/serio0/input/input5", "3", "fffffffe");
    EXPECT_EQ(run("input", "/devices/platform/i8042/serio0/input/input5/event5", "input/event5")
                  .properties.front(),
              "ID_PATH=platform-i8042");
}

// Both paths must give the same properties without ID_PATH, and without a path there is no by-path
// link. If the platform ancestor counted, the second device would get an ID_PATH.
TEST_F(Classify, VirtualDeviceHasNoPathButIsStillInput) {
    // A platform ancestor above the virtual directory must not be used.
    sys.device("platform", "platform");
    input_device("platform/virtual/input/input9", "3", "fffffffe");
    input_device("virtual/input/input9", "3", "fffffffe");
    const strings expected = {"ID_INPUT=1", "ID_INPUT_KEY=1", "ID_INPUT_KEYBOARD=1",
                              "ID_SEAT=seat0"};
    for (const char *path : {"/devices/virtual/input/input9/event5",
                             "/devices/platform/virtual/input/input9/event5"}) {
        derived d = run("input", path, "input/event5");
        EXPECT_EQ(d.properties, expected) << path;
        EXPECT_EQ(d.tags, strings{"seat"}) << path;
        EXPECT_TRUE(d.links.empty()) << path;
    }
}

// Input classes from the capability bitmaps, on a device below PCI.
TEST_F(Classify, InputClasses) {
    sys.device("pci0000:00/0000:00:15.0", "pci");
    const std::string input = "pci0000:00/0000:00:15.0/input/input5";
    // Key word 5 holds codes 0x140-0x17f, word 4 0x100-0x13f.
    struct input_case {
        const char *name;
        // Bitmaps in hexadecimal, as in the kernel's capability files. In ev, bit 1 is keys, bit 2
        // relative axes and bit 3 absolute axes, so "b" means keys and absolute axes, and "17"
        // keys and relative axes.
        const char *ev, *key, *rel, *abs;
        // Just the class flags; the loop adds the properties that all cases share.
        strings flags;
        // The last part of the by-path link name.
        const char *kind;
    };
    // The rightmost key word is word 0, so in a list of six the first is word 5. "400 0 0 0 0 0"
    // sets bit 10 there, code 0x14a (BTN_TOUCH); "800" gives 0x14b (BTN_STYLUS) and "1" gives
    // 0x140 (BTN_TOOL_PEN). In word 4, "10000" is bit 16, code 0x110 (BTN_LEFT), and the gamepad's
    // bit 48 is 0x130. The power button is bit 52 of word 1, code 116. In abs and rel, "3" means
    // both X and Y.
    const input_case cases[] = {
        {"touchpad with BTN_LEFT",
         "b",
         "e520 10000 0 0 0 0",
         "0",
         "3",
         {"ID_INPUT_TOUCHPAD=1"},
         "event"},
        {"relative mouse", "17", "1f0000 0 0 0 0", "103", "0", {"ID_INPUT_MOUSE=1"}, "mouse"},
        {"absolute mouse", "b", "10000 0 0 0 0", "0", "3", {"ID_INPUT_MOUSE=1"}, "mouse"},
        {"tablet by pen", "b", "1 10000 0 0 0 0", "0", "3", {"ID_INPUT_TABLET=1"}, "event"},
        {"tablet by stylus", "b", "800 0 0 0 0 0", "0", "3", {"ID_INPUT_TABLET=1"}, "event"},
        {"touchscreen", "b", "400 0 0 0 0 0", "0", "3", {"ID_INPUT_TOUCHSCREEN=1"}, "event"},
        {"joystick", "b", "ffff00000000 0 0 0 0", "0", "3", {"ID_INPUT_JOYSTICK=1"}, "joystick"},
        {"gamepad", "b", "1000000000000 0 0 0 0", "0", "3", {"ID_INPUT_JOYSTICK=1"}, "joystick"},
        {"abs without Y", "b", "10000 0 0 0 0", "0", "1", {}, "event"},
        {"rel mouse without button", "5", "0", "3", "0", {}, "event"},
        {"power button", "3", "10000000000000 0", "0", "0", {"ID_INPUT_KEY=1"}, "event"},
    };
    for (const auto &c : cases) {
        input_device(input, c.ev, c.key, c.rel, c.abs);
        derived d = run("input", "/devices/" + input + "/event5", "input/event5");
        // A device that fits no class still expects ID_INPUT, the seat and an "-event-event" link.
        strings expected = {"ID_PATH=pci-0000:00:15.0", "ID_PATH_TAG=pci-0000_00_15_0",
                            "ID_INPUT=1"};
        expected.insert(expected.end(), c.flags.begin(), c.flags.end());
        expected.push_back("ID_SEAT=seat0");
        EXPECT_EQ(d.properties, expected) << c.name;
        EXPECT_EQ(d.links, strings{std::string("input/by-path/pci-0000:00:15.0-event-") + c.kind})
            << c.name;
    }
}

// Word 0 holds ordinary keys and word 4 the buttons 0x110 to 0x112, so with X and Y movement both
// classes apply. The link has room for one kind, and the keyboard wins over the mouse.
TEST_F(Classify, KeyboardWithMouseButtonsLinksAsKeyboard) {
    sys.device("pci0000:00/0000:00:15.0", "pci");
    const std::string input = "pci0000:00/0000:00:15.0/input/input5";
    input_device(input, "17", "0 70000 0 0 0 fffffffe", "3");
    derived d = run("input", "/devices/" + input + "/event5", "input/event5");
    EXPECT_EQ(d.properties, (strings{"ID_PATH=pci-0000:00:15.0", "ID_PATH_TAG=pci-0000_00_15_0",
                                     "ID_INPUT=1", "ID_INPUT_KEY=1", "ID_INPUT_KEYBOARD=1",
                                     "ID_INPUT_MOUSE=1", "ID_SEAT=seat0"}));
    EXPECT_EQ(d.links, strings{"input/by-path/pci-0000:00:15.0-event-kbd"});
}

// ev 100001 sets bits 0 and 20, neither of them keys, relative nor absolute axes. Such a device
// does not count as input, so it gets no seat tag and no link, but its path does not depend on
// that.
TEST_F(Classify, DeviceWithoutInputEventsGetsOnlyItsPath) {
    sys.device("pci0000:00/0000:00:15.0", "pci");
    const std::string input = "pci0000:00/0000:00:15.0/input/input5";
    input_device(input, "100001", "0");
    derived d = run("input", "/devices/" + input + "/event5", "input/event5");
    EXPECT_EQ(d.properties, (strings{"ID_PATH=pci-0000:00:15.0", "ID_PATH_TAG=pci-0000_00_15_0"}));
    EXPECT_TRUE(d.tags.empty());
    EXPECT_TRUE(d.links.empty());
}

// The bitmaps are those of a mouse, so what makes the difference here is the node's name: mouse0
// is not an event node.
TEST_F(Classify, NonEventInputNodeGetsOnlyItsPath) {
    sys.device("pci0000:00/0000:00:15.0", "pci");
    const std::string input = "pci0000:00/0000:00:15.0/input/input5";
    input_device(input, "17", "1f0000 0 0 0 0", "3");
    derived d = run("input", "/devices/" + input + "/mouse0", "input/mouse0");
    EXPECT_EQ(d.properties, (strings{"ID_PATH=pci-0000:00:15.0", "ID_PATH_TAG=pci-0000_00_15_0"}));
    EXPECT_TRUE(d.tags.empty());
    EXPECT_TRUE(d.links.empty());
}

// The card and the render node share one PCI path and differ in the link suffix. The seat and its
// master tag go to the card alone. The connector's name also begins with "card0", yet it must not
// be taken for a card.
TEST_F(Classify, GraphicsCardAndRenderNode) {
    sys.device("pci0000:00/0000:00:02.0", "pci");
    sys.device("pci0000:00/0000:00:02.0/drm/card0", "drm");
    sys.device("pci0000:00/0000:00:02.0/drm/renderD128", "drm");
    derived card = run("drm", "/devices/pci0000:00/0000:00:02.0/drm/card0", "dri/card0");
    EXPECT_EQ(card.properties, (strings{"ID_PATH=pci-0000:00:02.0", "ID_PATH_TAG=pci-0000_00_02_0",
                                        "ID_SEAT=seat0"}));
    EXPECT_EQ(card.tags, (strings{"seat", "master-of-seat"}));
    EXPECT_EQ(card.links, strings{"dri/by-path/pci-0000:00:02.0-card"});
    derived render =
        run("drm", "/devices/pci0000:00/0000:00:02.0/drm/renderD128", "dri/renderD128");
    EXPECT_EQ(render.properties,
              (strings{"ID_PATH=pci-0000:00:02.0", "ID_PATH_TAG=pci-0000_00_02_0"}));
    EXPECT_TRUE(render.tags.empty());
    EXPECT_EQ(render.links, strings{"dri/by-path/pci-0000:00:02.0-render"});
    derived connector = run("drm", "/devices/pci0000:00/0000:00:02.0/drm/card0/card0-HDMI-A-1", "");
    EXPECT_TRUE(connector.tags.empty());
    EXPECT_TRUE(connector.links.empty());
}

// The first line for a device wins, so "second-line" is ignored. Links replace the space and the
// slash with '_', while the property keeps the label as it was read. Partition identities become
// properties but no links, and a PTUUID gives neither.
TEST_F(Classify, FileSystemIdentities) {
    ts::write_file(fsprobe, "/dev/sda: PTUUID=\"x\"\n"
                            "/dev/sda1: UUID=\"abcd-1234\" LABEL=\"My Disk/2\" TYPE=\"vfat\" "
                            "PARTUUID=\"p-1\" PARTLABEL=\"EFI system\"\n"
                            "/dev/sda1: UUID=\"second-line\"\n");
    derived d = run("block", "/devices/virtual/block/sda1", "sda1");
    EXPECT_EQ(d.properties,
              (strings{"ID_FS_UUID=abcd-1234", "ID_FS_LABEL=My Disk/2", "ID_FS_TYPE=vfat",
                       "ID_PART_ENTRY_UUID=p-1", "ID_PART_ENTRY_NAME=EFI system"}));
    EXPECT_EQ(d.links, (strings{"disk/by-uuid/abcd-1234", "disk/by-label/My_Disk_2"}));
    EXPECT_TRUE(run("block", "/devices/virtual/block/sdb", "sdb").properties.empty());
    // "/dev/sda:" is not the prefix of "/dev/sda1:", nor the reverse.
    EXPECT_EQ(run("block", "/devices/virtual/block/sda", "sda").properties, strings{});
}

// A label or UUID comes from the disk: whatever it holds, its link stays a
// single entry inside /dev/disk/by-label or /dev/disk/by-uuid.
TEST_F(Classify, LabelsNeverNameALinkOutsideTheirDirectory) {
    // Expected links for one label; an empty list means that the label must not produce a link.
    struct label_case {
        std::string label;
        strings links;
    };
    // "." and ".." would name directories, so they get no link, while "..." is an ordinary name.
    // Slashes and the tab turn into '_', and bytes above 0x7f pass unchanged. 159 characters is
    // the longest label accepted; at 160 the value is dropped whole instead of being cut.
    const label_case cases[] = {
        {".", {}},
        {"..", {}},
        {"", {}},
        {"../../etc/passwd", {"disk/by-label/.._.._etc_passwd"}},
        {"/", {"disk/by-label/_"}},
        {"tab\there", {"disk/by-label/tab_here"}},
        {"...", {"disk/by-label/..."}},
        {"\xe7\xa3\x81\xa2\x9f", {"disk/by-label/\xe7\xa3\x81\xa2\x9f"}},
        {std::string(159, 'L'), {"disk/by-label/" + std::string(159, 'L')}},
        {std::string(160, 'L'), {}},
    };
    for (const auto &c : cases) {
        ts::write_file(fsprobe, "/dev/sdc1: LABEL=\"" + c.label + "\"\n");
        derived d = run("block", "/devices/virtual/block/sdc1", "sdc1");
        EXPECT_EQ(d.links, c.links) << c.label;
        // The property is cut to 159 characters including its 12-character "ID_FS_LABEL=" prefix,
        // so a label of 159 keeps 147 of them here, although its link holds the full label.
        if (c.label.size() <= 159)
            EXPECT_EQ(d.properties, strings{("ID_FS_LABEL=" + c.label).substr(0, 159)}) << c.label;
        else
            EXPECT_TRUE(d.properties.empty());
    }
}

// Text inside one value is never read as another item: a label that ends in
// " UUID=" does not stand in for the real UUID.
TEST_F(Classify, ValuesCannotForgeOtherItems) {
    // A plain search for UUID=" would hit inside the label, whose closing quote follows the
    // "UUID=" there, and would read " UUID=" as the value. The expected order also shows that
    // properties do not follow the order of items on the line.
    ts::write_file(fsprobe, "/dev/sdc1: LABEL=\"x UUID=\" UUID=\"real\"\n");
    derived d = run("block", "/devices/virtual/block/sdc1", "sdc1");
    EXPECT_EQ(d.properties, (strings{"ID_FS_UUID=real", "ID_FS_LABEL=x UUID="}));
    EXPECT_EQ(d.links, (strings{"disk/by-uuid/real", "disk/by-label/x_UUID="}));
}

// Keys match whole: SEC_TYPE is not TYPE, and text that is not an item does
// not hide the items after it.
TEST_F(Classify, KeysMatchWhole) {
    // Matching the end of a key would take "msdos" from SEC_TYPE as the type. A bare word, an
    // unquoted value and "a=b=c" are passed over and the search goes on behind them. A key with
    // nothing after the '=' gives no property, with or without a newline at the end.
    const struct {
        const char *line;
        strings properties;
    } cases[] = {
        {"/dev/sdf1: SEC_TYPE=\"msdos\" stray UUID=\"AB12\" TYPE=\"vfat\"\n",
         {"ID_FS_UUID=AB12", "ID_FS_TYPE=vfat"}},
        {"/dev/sdf1: UUID=\"AB12\" BLOCK_SIZE=4096 TYPE=\"vfat\"\n",
         {"ID_FS_UUID=AB12", "ID_FS_TYPE=vfat"}},
        {"/dev/sdf1: a=b=c LABEL=\"x\"\n", {"ID_FS_LABEL=x"}},
        {"/dev/sdf1: LABEL=\n", {}},
        {"/dev/sdf1: LABEL=", {}},
    };
    for (const auto &c : cases) {
        ts::write_file(fsprobe, c.line);
        EXPECT_EQ(run("block", "/devices/virtual/block/sdf1", "sdf1").properties, c.properties)
            << c.line;
    }
}

// A line longer than 511 characters is cut; its remainder is not a line of
// its own, even when it looks like one.
TEST_F(Classify, OverlongLineRemainderIsNotALine) {
    // The text up to the opening quote is 18 characters and 493 more make 511, so the cut falls
    // exactly where the forged sde1 entry begins. Changing the device name or the key means
    // adjusting the 493.
    std::string line = "/dev/sdd1: LABEL=\"" + std::string(493, 'a');
    line += "/dev/sde1: UUID=\"forged\"\"\n/dev/sde1: UUID=\"genuine\"\n";
    ts::write_file(fsprobe, line);
    // The genuine entry comes after the newline, so skipping the remainder must stop there and not
    // swallow the next line.
    EXPECT_EQ(run("block", "/devices/virtual/block/sde1", "sde1").properties,
              strings{"ID_FS_UUID=genuine"});
    // The cut line itself has no closing quote: nothing for sdd1.
    EXPECT_TRUE(run("block", "/devices/virtual/block/sdd1", "sdd1").properties.empty());
}

// Points the variable at a file that is never created. A list that cannot be read acts like one
// without entries.
TEST_F(Classify, MissingIdentityListDerivesNothing) {
    setenv("KAVRIN_FSPROBE", dir.file("absent").c_str(), 1);
    EXPECT_TRUE(run("block", "/devices/virtual/block/sda1", "sda1").properties.empty());
}

TEST(ParseCaps, LastTokenIsWordZero) {
    ts::TempDir d;
    // Filled with 9, which is not among the expected values, so a word that parse_caps leaves
    // untouched shows up.
    uint64_t w[3] = {9, 9, 9};
    // Four tokens for three words: they are assigned from the right, d to word 0 and b to word 2,
    // and the surplus "a" is dropped.
    ts::write_file(d.file("c"), "a b c d\n");
    udevd::parse_caps(d.file("c").c_str(), w, 3);
    EXPECT_EQ(w[0], 0xdU);
    EXPECT_EQ(w[1], 0xcU);
    EXPECT_EQ(w[2], 0xbU);
    // A single token fills word 0. Word 1 still holds 0xc from the first call, so the 0 expected
    // below shows that words without a token are cleared.
    ts::write_file(d.file("short"), "ffffffffffffffff\n");
    udevd::parse_caps(d.file("short").c_str(), w, 3);
    EXPECT_EQ(w[0], ~0ULL);
    EXPECT_EQ(w[1], 0U);
    // A missing file must also clear the words; word 0 was all ones before this call.
    udevd::parse_caps(d.file("missing").c_str(), w, 3);
    EXPECT_EQ(w[0], 0U);
}

TEST_F(Classify, FindParentStartsAboveAndStopsAtDevices) {
    sys.device("pci0000:00/0000:00:02.0", "pci");
    sys.device("pci0000:00/0000:00:02.0/drm/card0", "drm");
    // The host bridge directory is marked as pci too, so the first check shows that the nearest
    // match is returned, not the topmost.
    sys.device("pci0000:00", "pci");
    char out[udevd::sysfs_path_size];
    std::string card = sys.root + "/devices/pci0000:00/0000:00:02.0/drm/card0";
    ASSERT_EQ(udevd::find_parent(card.c_str(), "pci", out), 0);
    EXPECT_EQ(std::string(out), sys.root + "/devices/pci0000:00/0000:00:02.0");
    // card0 itself is the drm device, and the search begins with its parent, so it does not find
    // itself.
    EXPECT_EQ(udevd::find_parent(card.c_str(), "drm", out), -1);
    // The walk ends at the devices directory: nothing above it counts.
    ts::write_file(sys.root + "/uevent", "");
    // Makes the sysfs root look like a usb device. A walk that went above devices would find it
    // and return 0.
    std::filesystem::create_symlink(sys.root + "/class/usb", sys.root + "/subsystem");
    EXPECT_EQ(udevd::find_parent(card.c_str(), "usb", out), -1);
}

} // namespace
