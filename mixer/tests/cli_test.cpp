// kavrin-mixer driven for real, as root inside a fresh mount namespace: the
// stand-in for the kernel's sound devices bound over /dev, and for the
// pulse back end a real PulseAudio server on a private socket.
#include "mixer_env.h"
#include "mixer_internal.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

#define MIXER_REQUIREMENTS() TS_REQUIRE_ROOT()

const std::string usage_text =
    "usage: kavrin-mixer get | set-volume N|+N|-N | mute | unmute | toggle-mute | list-outputs | "
    "list-inputs |\n"
    "                     set-output NAME | set-input NAME | set-input-volume N | test-tone "
    "[NAME] | restore | status [--json]\n"
    "exit: 0 ok, 1 usage, 2 no sound device, 3 device busy, 4 no such device\n";

const std::string header =
    "# kavrin-mixer: 由「聲音」設定寫入，開機後由面板套用（docs/SOUND.md）\n";

using mx::card0;
using mx::fail_line;
using mx::join;
using ts::Errors;

// One command of a sequence run against one world: what it prints, its
// status, and the requests the stand-in (or pactl) saw for it.
struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string log;
};

// Runs STEPS in turn against one world on the kernel devices, seeded with
// SEED; AFTER then looks at what they left behind. "" or what went wrong.
std::string run_world(const std::vector<std::string> &seed, const std::vector<Step> &steps,
                      const std::function<void(const mx::World &, Errors &)> &after = {}) {
    return mx::in_world(seed, false, [&](mx::World &w, Errors &err) {
        for (const Step &s : steps) {
            w.clear_logs();
            auto r = w.mixer(s.args, true);
            err.run(r, s.status, s.out, s.err, join(s.args));
            err.eq(w.log(), s.log, join(s.args) + " requests");
        }
        if (after)
            after(w, err);
    });
}

// Commands that fail, or only print, leave no settings file behind.
void settings_untouched(const mx::World &w, Errors &err) {
    err.check(access(w.conf_file().c_str(), F_OK) != 0, "sound.conf written");
}

// Every command against the kernel devices, in one sequence: each step
// starts from the state the one before left.
TEST(MixerKernel, Commands) {
    MIXER_REQUIREMENTS();
    const std::string status75 = "backend: kernel\ncard: " + card0 + "\noutput: " + card0 +
                                 "\nvolume: 75%\ninput: Mic  level 50%\n";
    std::vector<Step> steps = {
        {{"status"}, 0, status75, "", ""},
        {{"status", "--json"},
         0,
         "{\"ok\":true,\"backend\":\"kernel\",\"volume\":75,\"mute\":false,\"card\":\"" + card0 +
             "\",\"output\":\"" + card0 +
             "\",\"input\":\"Mic\",\"has_input\":true,\"input_volume\":50}\n",
         "",
         ""},
        {{"get", "extra", "words"}, 0, "volume=75 mute=0\n", "", ""},
        {{"set-volume", "40"}, 0, "", "", "mixer WRITE_VOLUME 10280\n"},
        {{"set-volume", "+5"}, 0, "", "", "mixer WRITE_VOLUME 11565\n"},
        {{"set-volume", "-100"}, 0, "", "", "mixer WRITE_VOLUME 0\n"},
        {{"set-volume", "150"}, 0, "", "", "mixer WRITE_VOLUME 25700\n"},
        {{"set-volume", "-0"}, 0, "", "", "mixer WRITE_VOLUME 25700\n"},
        {{"set-volume", "99999999999"}, 0, "", "", "mixer WRITE_VOLUME 25700\n"},
        {{"set-volume", "-99999999999"}, 0, "", "", "mixer WRITE_VOLUME 0\n"},
        {{"set-volume", "+99999999999"}, 0, "", "", "mixer WRITE_VOLUME 25700\n"},
        {{"set-volume", "30"}, 0, "", "", "mixer WRITE_VOLUME 7710\n"},
        {{"mute"}, 0, "", "", "mixer WRITE_MUTE 1\n"},
        {{"get"}, 0, "volume=30 mute=1\n", "", ""},
        {{"toggle-mute"}, 0, "", "", "mixer WRITE_MUTE 0\n"},
        {{"toggle-mute"}, 0, "", "", "mixer WRITE_MUTE 1\n"},
        {{"unmute"}, 0, "", "", "mixer WRITE_MUTE 0\n"},
        {{"set-input-volume", "30"}, 0, "", "", "mixer WRITE_RECLEV 7710\n"},
        {{"set-input-volume", "250"}, 0, "", "", "mixer WRITE_RECLEV 25700\n"},
        {{"set-input-volume", "-3"}, 0, "", "", "mixer WRITE_RECLEV 0\n"},
        {{"set-input-volume", "12abc"}, 0, "", "", "mixer WRITE_RECLEV 3084\n"},
        {{"set-input-volume", "abc"}, 0, "", "", "mixer WRITE_RECLEV 0\n"},
        {{"list-outputs"}, 0, "* " + card0 + "\n  Second Card\n", "", ""},
        {{"list-inputs"}, 0, "* Mic\n  Line\n  Internal Mic\n", "", ""},
        {{"set-input", "Internal Mic"}, 0, "", "", "control0 ELEM_WRITE 3 2\n"},
        {{"set-input", "Line"}, 0, "", "", "control0 ELEM_WRITE 3 1\n"},
        {{"list-inputs"}, 0, "  Mic\n* Line\n  Internal Mic\n", "", ""},
        {{"set-input", "Nothing"}, 4, "", fail_line("no such device"), ""},
        {{"set-input", ""}, 1, "", fail_line("bad argument"), ""},
        {{"set-output", card0}, 0, "", "", ""},
        {{"set-output", "Second Card"}, 4, "", fail_line("no such device"), ""},
        {{"set-output", "Third Card"}, 4, "", fail_line("no such device"), ""},
        {{"status"},
         0,
         "backend: kernel\ncard: " + card0 + "\noutput: " + card0 +
             "\nvolume: 30%\ninput: Line  level 0%\n",
         "",
         ""},
    };
    EXPECT_EQ(run_world({"card1=Second Card"}, steps,
                        [](const mx::World &w, Errors &err) {
                            err.eq(ts::read_file(w.conf_file()).value_or("<missing>"),
                                   header + "volume=30\nmute=0\ninput=Line\n", "sound.conf");
                        }),
              "");
}

// Usage errors print the usage text and touch nothing.
TEST(MixerCli, UsageErrors) {
    MIXER_REQUIREMENTS();
    std::vector<Step> steps;
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"volume"},
             {"GET"},
             {"set-volume"},
             {"set-volume", ""},
             {"set-volume", "+"},
             {"set-volume", "-"},
             {"set-volume", "5x"},
             {"set-volume", "+5x"},
             {"set-volume", "--5"},
             {"set-volume", " 5"},
             {"set-volume", "5", "6"},
             {"set-output"},
             {"set-output", "a", "b"},
             {"set-input"},
             {"set-input-volume"},
             {"set-input-volume", "1", "2"},
         })
        steps.push_back({args, 1, "", usage_text, ""});
    EXPECT_EQ(run_world({}, steps, settings_untouched), "");
}

// A mixer without the system's own mute request is muted through its
// volume, and unmuting brings the saved volume back (50 without one).
TEST(MixerKernel, MuteWithoutMuteControl) {
    MIXER_REQUIREMENTS();
    std::vector<Step> steps = {
        {{"get"}, 0, "volume=75 mute=0\n", "", ""},
        {{"mute"}, 0, "", "", "mixer WRITE_VOLUME 0\n"},
        {{"get"}, 0, "volume=0 mute=1\n", "", ""},
        {{"unmute"}, 0, "", "", "mixer WRITE_VOLUME 12850\n"},
        {{"set-volume", "30"}, 0, "", "", "mixer WRITE_VOLUME 7710\n"},
        {{"toggle-mute"}, 0, "", "", "mixer WRITE_VOLUME 0\n"},
        {{"toggle-mute"}, 0, "", "", "mixer WRITE_VOLUME 7710\n"},
    };
    EXPECT_EQ(run_world({"mute_control=0"}, steps), "");
}

// A stereo capture source (as AC97 cards have) takes the choice for both of
// its channels, also when restore selects the saved input again.
TEST(MixerKernel, StereoCaptureSourceSetsBothChannels) {
    MIXER_REQUIREMENTS();
    std::vector<Step> steps = {
        {{"set-input", "Line"}, 0, "", "", "control0 ELEM_WRITE 3 1 1\n"},
        {{"list-inputs"}, 0, "  Mic\n* Line\n  Internal Mic\n", "", ""},
        {{"restore"}, 0, "", "", "control0 ELEM_WRITE 3 1 1\n"},
    };
    EXPECT_EQ(run_world({"capture_channels=2"}, steps), "");
}

// The samples the test tone writes, against the tone computed here.
std::string expected_tone() {
    std::string bytes;
    for (int i = 0; i < 38400; ++i) {
        double g = i < 480 ? i / 480.0 : i > 37920 ? (38400 - i) / 480.0 : 1.0;
        auto v = static_cast<int16_t>(sin(i * 2 * M_PI * 440 / 48000) * 16000 * g);
        auto u = static_cast<uint16_t>(v);
        char le[2] = {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)};
        bytes.append(le, 2);
        bytes.append(le, 2);
    }
    return bytes;
}

TEST(MixerKernel, TestTone) {
    MIXER_REQUIREMENTS();
    struct {
        std::vector<std::string> seed;
        int status;
        std::string err, log;
        bool tone;
    } cases[] = {
        {{},
         0,
         "",
         "dsp SETFMT 16\ndsp CHANNELS 2\ndsp SPEED 48000\ndsp SYNC after 153600\n",
         true},
        // A device that takes a little at a time still gets every byte.
        {{"short_writes=1000"},
         0,
         "",
         "dsp SETFMT 16\ndsp CHANNELS 2\ndsp SPEED 48000\ndsp SYNC after 153600\n",
         true},
        {{"dsp_busy=1"}, 3, fail_line("sound device busy"), "", false},
        {{"card=0"}, 2, fail_line("no sound device"), "", false},
    };
    const std::string want_tone = expected_tone();
    for (const auto &c : cases) {
        auto msg = mx::in_world(c.seed, false, [&](mx::World &w, Errors &err) {
            // The optional name is accepted and changes nothing.
            auto r = w.mixer({"test-tone", "hdmi"});
            err.run(r, c.status, "", c.err, "test-tone");
            err.eq(w.log(), c.log, "requests");
            std::string tone = w.tone();
            if (c.tone) {
                err.check(tone.size() == 153600, "tone size " + std::to_string(tone.size()));
                err.check(tone == want_tone, "tone samples differ");
            } else {
                err.check(tone.empty(), "tone written");
            }
        });
        EXPECT_EQ(msg, "") << join(c.seed);
    }
}

// Without a card every command that needs one exits 2.
TEST(MixerKernel, NoCard) {
    MIXER_REQUIREMENTS();
    const std::string none = fail_line("no sound device");
    std::vector<Step> steps = {
        {{"status"}, 2, "", none, ""},
        {{"status", "--json"}, 2, "{\"ok\":false,\"error\":\"no sound device\"}\n", none, ""},
        {{"get", "--json"}, 2, "{\"ok\":false,\"error\":\"no sound device\"}\n", none, ""},
        {{"get"}, 2, "", none, ""},
        {{"list-outputs"}, 2, "", none, ""},
        {{"list-inputs"}, 2, "", none, ""},
        {{"set-volume", "10"}, 2, "", none, ""},
        {{"set-volume", "+10"}, 2, "", none, ""},
        {{"mute"}, 2, "", none, ""},
        {{"toggle-mute"}, 2, "", none, ""},
        {{"set-input-volume", "10"}, 2, "", none, ""},
        {{"set-input", "Mic"}, 2, "", none, ""},
        {{"set-output", "Card"}, 2, "", none, ""},
        {{"restore"}, 0, "", "", ""},
    };
    EXPECT_EQ(run_world({"card=0"}, steps, settings_untouched), "");
}

// A card without a capture source or recording levels: no input line, and
// the JSON form says so.
TEST(MixerKernel, NoInput) {
    MIXER_REQUIREMENTS();
    std::vector<Step> steps = {
        {{"status"},
         0,
         "backend: kernel\ncard: Card \"Q\" \\ 1\noutput: Card \"Q\" \\ 1\nvolume: 75%\n",
         "",
         ""},
        {{"status", "--json"},
         0,
         "{\"ok\":true,\"backend\":\"kernel\",\"volume\":75,\"mute\":false,\"card\":\"Card "
         "\\\"Q\\\" \\\\ 1\",\"output\":\"Card \\\"Q\\\" \\\\ 1\",\"input\":\"\","
         "\"has_input\":false,\"input_volume\":0}\n",
         "",
         ""},
        {{"list-inputs"}, 0, "", "", ""},
        {{"set-input", "Mic"}, 4, "", fail_line("no such device"), ""},
    };
    EXPECT_EQ(run_world({"capture=", "recmask=0", "card0=Card \"Q\" \\ 1"}, steps), "");
}

// What restore does with each kind of settings file, on the kernel devices.
TEST(MixerKernel, Restore) {
    MIXER_REQUIREMENTS();
    struct {
        const char *conf; // nullptr: no file
        std::vector<std::string> seed;
        int status;
        std::string log;
    } cases[] = {
        {nullptr, {}, 0, ""},
        {"", {}, 0, ""},
        {"volume=30\nmute=1\ninput=Line\n",
         {},
         0,
         "mixer WRITE_VOLUME 7710\nmixer WRITE_MUTE 1\ncontrol0 ELEM_WRITE 3 1\n"},
        // Only a mute: the volume is left alone.
        {"mute=1\n", {}, 0, "mixer WRITE_MUTE 1\n"},
        // A saved mute of 0 does not unmute.
        {"volume=20\nmute=0\n", {}, 0, "mixer WRITE_VOLUME 5140\n"},
        {"mute=0\n", {}, 0, ""},
        {"volume=500\n", {}, 0, "mixer WRITE_VOLUME 25700\n"},
        {"garbage\nvolume=loud\nmute=\ninput\n", {}, 0, ""},
        {"input=Nothing\n", {}, 0, ""},
        {"mute=1\n", {"mute_control=0"}, 0, "mixer WRITE_VOLUME 0\n"},
        {"volume=30\nmute=1\n", {"write_fail=1"}, 2, "mixer WRITE_VOLUME 7710\n"},
    };
    for (const auto &c : cases) {
        auto msg = mx::in_world(c.seed, false, [&](mx::World &w, Errors &err) {
            if (c.conf) {
                ts::sh("mkdir -p " + w.dir() + "/config/kavrin");
                ts::write_file(w.conf_file(), c.conf);
            }
            auto r = w.mixer({"restore"}, true);
            err.run(r, c.status, "", c.status ? fail_line("no sound device") : "", "restore");
            err.eq(w.log(), c.log, "requests");
            // Restoring never rewrites the settings.
            err.eq(ts::read_file(w.conf_file()).value_or("<none>"), c.conf ? c.conf : "<none>",
                   "sound.conf");
        });
        EXPECT_EQ(msg, "") << (c.conf ? c.conf : "(no file)");
    }
}

// The settings file follows XDG_CONFIG_HOME, else HOME; a file system that
// is full leaves the old file whole and no temporary file behind.
TEST(MixerKernel, SettingsFileLocationAndFullDisk) {
    MIXER_REQUIREMENTS();
    auto msg = mx::in_world({}, false, [&](mx::World &w, Errors &err) {
        ts::RunOptions o;
        o.args = {ts::program("kavrin-mixer"), "set-volume", "25"};
        o.env = w.env(true);
        o.env.push_back("XDG_CONFIG_HOME=");
        auto r = ts::run(o);
        err.run(r, 0, "", "", "set-volume with HOME");
        std::string home_conf = w.dir() + "/home/.config/kavrin/sound.conf";
        err.eq(ts::read_file(home_conf).value_or("<missing>"), header + "volume=25\nmute=0\n",
               "HOME's sound.conf");

        std::string dir = w.dir() + "/config/kavrin";
        ts::sh("mkdir -p " + dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) {
            err.check(false, "tmpfs mount failed");
            return;
        }
        const std::string old = header + "volume=60\nmute=1\ninput=Line\n";
        ts::write_file(w.conf_file(), old);
        ts::sh("dd if=/dev/zero of=" + dir + "/fill bs=1k count=64 2>/dev/null");
        w.clear_logs();
        r = w.mixer({"set-volume", "35"}, true);
        // The volume itself is set; only saving it failed.
        err.run(r, 0, "", "", "set-volume on a full disk");
        err.eq(w.log(), "mixer WRITE_VOLUME 8995\n", "requests");
        err.eq(ts::read_file(w.conf_file()).value_or("<missing>"), old, "old sound.conf");
        err.eq(ts::sh("ls " + dir).out, "fill\nsound.conf\n", "files beside sound.conf");
        umount2(dir.c_str(), MNT_DETACH);
    });
    EXPECT_EQ(msg, "");
}

} // namespace
