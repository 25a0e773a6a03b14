// A whole installation on a real compositor: keys and clicks from the
// language page to the done page, with the stand-in back end copying a GPT
// image onto a disk image with dd and growing it with kavrin-gptgrow; the
// install page is looked at while the back end is held half-way. The
// trace's page lines tell where the installer stands after each step.
#include "desktop.h"

#include <cstdint>

namespace {

using namespace std::chrono_literals;

// The install page's bar at 1024x768 (K = 1.024): the content column and
// the body top of the frame, and the bar's middle line.
constexpr double K = 1.024;
constexpr double X = (1024 - 860 * K) / 2 + 40 * K, W = 860 * K - 80 * K;
constexpr double B = (768 - 660 * K) / 2 + 146 * K;
constexpr double bar_mid = B + 11 * K;

constexpr std::uint32_t accent = 0x0A64D8, border = 0xE5E5EA, panel = 0xFDECEA;

class Flow : public desktop::Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        TS_REQUIRE_TOOL("sgdisk");
        std::string payload = tmp.file("payload"), disks = tmp.file("disks");
        ASSERT_EQ(ts::sh("mkdir -p " + payload + " " + disks + " && truncate -s 8M " + payload +
                         "/system.img && sgdisk -o -n 1:2048:+2M -n 2:0:0 " + payload +
                         "/system.img >/dev/null && truncate -s 32M " + disks + "/nvme0n1.img")
                      .status,
                  0);
        ts::write_file(payload + "/manifest", "IMG_BYTES=8388608\n");
        std::string tests = ts::source_dir() + "/installer/tests";
        extra_env = {
            "KAVRIN_PAYLOAD=" + payload,
            "KAVRIN_ISO_BACKEND=" + tests + "/standin-backend.sh",
            "KAVRIN_ISO_SETLANG=" + tests + "/standin-setlang.sh",
            "STANDIN_SETLANG_OUT=" + tmp.file("setlang.out"),
            "STANDIN_DISKS=" + disks,
            "STANDIN_GPTGROW=" + ts::program("kavrin-gptgrow"),
            "STANDIN_HOLD=" + hold,
        };
    }
    // Waits until the output shows COLOUR at (x, y), give or take a little.
    bool screen_shows(double x, double y, std::uint32_t colour) {
        return desktop::wait_for(
            [&] {
                if (!capture_screen())
                    return false;
                desktop::Png p("/tmp/screen.png");
                if (!p.ok())
                    return false;
                auto *row = reinterpret_cast<const std::uint32_t *>(
                    cairo_image_surface_get_data(p.s) +
                    static_cast<int>(y) * cairo_image_surface_get_stride(p.s));
                std::uint32_t px = row[static_cast<int>(x)];
                for (int shift : {0, 8, 16}) {
                    int d = int((px >> shift) & 0xFF) - int((colour >> shift) & 0xFF);
                    if (d > 12 || d < -12)
                        return false;
                }
                return true;
            },
            10000ms);
    }
    // From the language page to the confirm page with the box ticked, then
    // "Erase and install".
    void confirm_and_install() {
        key("Return"); // language → welcome
        EXPECT_EQ(pages(1).back(), "welcome");
        key("Return"); // welcome → disk, the disks scanned
        EXPECT_EQ(pages(2).back(), "disk");
        key("Return"); // Next with the selected disk
        EXPECT_EQ(pages(3).back(), "confirm");
        click(6, 3, "2", 1); // not ticked: nothing starts
        click(5, 3, "2");
        click(6, 3, "2", 1);
        EXPECT_EQ(pages(4).back(), "install");
    }
    std::string hold = tmp.file("hold");
};

TEST_F(Flow, FromTheLanguagePageToTheDonePage) {
    start_installer("en");
    confirm_and_install();
    // Held at 42 %: the bar covers 42 % of the track.
    EXPECT_TRUE(screen_shows(X + 0.30 * W, bar_mid, accent));
    EXPECT_TRUE(screen_shows(X + 0.55 * W, bar_mid, border));
    // Keys and clicks do nothing while the back end runs.
    key("Escape");
    key("F2");
    EXPECT_EQ(installer->poll_exit(), -1);
    ts::write_file(hold, "");
    EXPECT_EQ(pages(5).back(), "done");
    EXPECT_EQ(pages(5),
              (std::vector<std::string>{"welcome", "disk", "confirm", "install", "done"}));
    EXPECT_EQ(ts::read_file(tmp.file("setlang.out")).value_or(""), "nvme0n1\n6144\nen\n");
    std::string trace = ts::read_file("/tmp/kavrin-installer.trace").value_or("");
    EXPECT_NE(trace.find("kavrin-installer: setlang saved\n"), std::string::npos) << trace;
    EXPECT_NE(console.read_all(trace.size()).find("kavrin-installer: page done\n"),
              std::string::npos);
    ts::RunResult v = ts::run({"sgdisk", "-v", tmp.file("disks") + "/nvme0n1.img"});
    EXPECT_NE(v.out.find("No problems found."), std::string::npos) << v.out;
    // The done page has no focus; Return activates its default, Restart.
    key("Return");
    EXPECT_EQ(installer->wait_exit(), 0);
}

TEST_F(Flow, FailingBackEndBackToTheDisks) {
    extra_env.push_back("STANDIN_MODE=error");
    ts::write_file(hold, "");
    start_installer("en");
    confirm_and_install();
    EXPECT_EQ(pages(5).back(), "error");
    EXPECT_TRUE(screen_shows(X + W - 30 * K, B + 95 * K, panel));
    EXPECT_EQ(ts::read_file(tmp.file("setlang.out")).has_value(), false);
    key("Escape"); // Choose disk again
    EXPECT_EQ(pages(6).back(), "disk");
    key("Escape");
    EXPECT_EQ(pages(7).back(), "welcome");
    key("F2");
    EXPECT_EQ(installer->wait_exit(), 3);
}

} // namespace
