// kavrin-installer end to end on a real compositor: a headless sway run as
// nobody, keys from wtype, pointer clicks from our own virtual-pointer
// helper, pictures taken with grim. Every test runs in its own mount
// namespace with a private /tmp, where the installer keeps its trace.
#include "desktop.h"

namespace {

using namespace std::chrono_literals;
using desktop::Desktop;

TEST_F(Desktop, FirstFrameIsTheLanguagePage) {
    start_installer("en");
    EXPECT_LT(screen_vs(shot("en-1-lang")), 0.005);
    auto up = ts::read_file("/tmp/up");
    ASSERT_TRUE(up.has_value());
    EXPECT_GT(std::atol(up->c_str()), 0);
    EXPECT_EQ(up->back(), '\n');
    EXPECT_NE(
        ts::read_file("/tmp/kavrin-installer.trace").value_or("").find("kavrin-installer: up \n"),
        std::string::npos);
    key("F2");
    EXPECT_EQ(installer->wait_exit(), 3);
}

TEST_F(Desktop, KeysThroughThePages) {
    start_installer("zh_TW");
    key("Return"); // Next
    EXPECT_EQ(pages(1), (std::vector<std::string>{"welcome"}));
    key("Return"); // Next: rescan, disk page
    EXPECT_EQ(pages(2).back(), "disk");
    EXPECT_LT(screen_vs(shot("zh_TW-3-disk")), 0.005);
    key("Tab");    // the disk list
    key("Down");   // the next usable disk
    key("Return"); // on a disk row: Next
    EXPECT_EQ(pages(3).back(), "confirm");
    key("Escape");
    EXPECT_EQ(pages(4).back(), "disk");
    key("F5"); // rescan stays on the page
    key("Escape");
    EXPECT_EQ(pages(5).back(), "welcome");
    key("Escape");
    EXPECT_EQ(pages(6).back(), "lang");
    key("Tab");
    key("Tab");
    key("space"); // the second language
    key("Right"); // the third: English
    key("ISO_Left_Tab");
    key("ISO_Left_Tab"); // back past the first language to Next
    key("Return");
    EXPECT_EQ(pages(7).back(), "welcome");
    EXPECT_LT(screen_vs(shot("en-2-welcome")), 0.005);
    key("F2");
    EXPECT_EQ(installer->wait_exit(), 3);
}

TEST_F(Desktop, PointerToTheErrorPageAndRestart) {
    start_installer("zh_TW");
    click(12, 0, "0"); // English
    click(1, 0, "2");  // Next
    EXPECT_EQ(pages(1), (std::vector<std::string>{"welcome"}));
    pointer("move", 0, 0);
    EXPECT_LT(screen_vs(shot("en-2-welcome")), 0.005);
    click(1, 1, "2");
    EXPECT_EQ(pages(2).back(), "disk");
    click(60, 2, "2"); // vda is the boot medium: nothing happens
    click(33, 2, "2"); // sdb
    click(1, 2, "2");
    EXPECT_EQ(pages(3).back(), "confirm");
    click(6, 3, "2", 1); // not ticked yet: nothing happens
    click(5, 3, "2");
    click(6, 3, "2", 1); // the back end cannot start
    EXPECT_EQ(pages(4).back(), "error");
    click(7, 6, "2"); // Restart
    EXPECT_EQ(installer->wait_exit(), 0);
}

TEST_F(Desktop, TextInstallerButton) {
    start_installer("en");
    click(3, 0, "2");
    EXPECT_EQ(installer->wait_exit(), 3);
    EXPECT_EQ(pages(0).size(), 0u);
}

// A compositor that goes away ends the installer as a missing one does, so
// that whoever started it can fall back to the text installer.
TEST_F(Desktop, CompositorGoneEndsWithStatus2) {
    start_installer("en");
    sway.reset();
    EXPECT_EQ(installer->wait_exit(), 2);
}

// Keys alone through a whole dry run, with a back end that reports 100 %
// at once, to the done page, where "Power off" ends with status 10.
TEST_F(Desktop, DryRunToPowerOff) {
    std::string backend = "/tmp/backend.sh";
    ASSERT_TRUE(ts::write_file(
        backend, "#!/bin/sh\necho 'PROGRESS 100 done' > \"$KAVRIN_PROGRESS_FILE\"\n", 0755));
    extra_env = {"KAVRIN_ISO_BACKEND=" + backend, "KAVRIN_INSTALLER_DRY=1"};
    start_installer("en");
    for (const char *k : {"Return", "Return", "Return"})
        key(k);
    EXPECT_EQ(pages(3).back(), "confirm");
    // The box, tick it, then past "Back" to "Erase and install".
    for (const char *k : {"Tab", "space", "Tab", "Tab", "Return"})
        key(k);
    EXPECT_EQ(pages(5),
              (std::vector<std::string>{"welcome", "disk", "confirm", "install", "done"}));
    key("Tab"); // from "Restart" round to "Power off"
    key("Return");
    EXPECT_EQ(installer->wait_exit(), 10);
}

} // namespace
