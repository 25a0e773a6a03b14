// kavrin-mixer on the pulse back end: a real PulseAudio server with null
// sinks and a null source, a logging pactl in front of the real one, and
// the kernel stand-in behind it for the fallback.
#include "mixer_env.h"
#include "mixer_internal.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// The worlds below mount over /dev and run a private server, so they need root and both programs.
// The loop makes the three checks one statement that takes a semicolon.
#define PULSE_REQUIREMENTS()                                                                       \
    do {                                                                                           \
        TS_REQUIRE_ROOT();                                                                         \
        TS_REQUIRE_TOOL("pulseaudio");                                                             \
        TS_REQUIRE_TOOL("pactl");                                                                  \
    } while (0)

// The question by which a mixer process finds out whether a server answers. Each command runs in a
// new process, so the expected logs start with this line. LC_ALL=C goes with the runs whose output
// is parsed; the ones that only set something do without it.
const std::string use_pulse_line = "LC_ALL=C info\n";

using mx::card0;
using mx::fail_line;
using mx::join;
using ts::Errors;

// One mixer run and what it must give. Status, output and error text are always compared; an empty
// pactl leaves the command log unchecked, and an empty check_cmd leaves out the query afterwards.
struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string pactl;                     // the pactl command lines run
    std::string check_cmd, check_contains; // a pactl query afterwards and what it shows
};

// Every command on the pulse back end, in one sequence; the kernel devices
// are never touched.
TEST(MixerPulse, Commands) {
    PULSE_REQUIREMENTS();
    // The steps share one world, so each starts from the volume, mute and default devices the
    // steps before it left. Moving or removing one changes what the later ones must show.
    auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
        // The second info run fetches the name of the default sink, which the first one, made to
        // choose the back end, does not hand on. Even a plain get asks for the input level, though
        // it prints only volume and mute.
        const std::string get_lines = use_pulse_line +
                                      "LC_ALL=C get-sink-volume @DEFAULT_SINK@\n"
                                      "LC_ALL=C get-sink-mute @DEFAULT_SINK@\n"
                                      "LC_ALL=C info\n"
                                      "LC_ALL=C get-source-volume @DEFAULT_SOURCE@\n";
        const std::string refused = fail_line("bad argument");
        // Relative volumes stop at the limit: 40 + 75 gives 100, not 115, and 100 - 60 then gives
        // 40 again. Setting a volume unmutes first. An unknown but well-formed name does reach
        // pactl, and its refusal must come back as status 4, not as a lost server. A malformed
        // name gives status 1 with no pactl run beyond the first info. The listings leave out the
        // monitor of each sink, so "mic" is the only input.
        std::vector<Step> steps = {
            {{"status"},
             0,
             "backend: pulse\ncard: " + card0 +
                 "\noutput: speakers\nvolume: 100%\ninput:   level "
                 "100%\n",
             "",
             get_lines},
            {{"set-volume", "40"},
             0,
             "",
             "",
             use_pulse_line +
                 "set-sink-mute @DEFAULT_SINK@ 0\nset-sink-volume @DEFAULT_SINK@ 40%\n",
             "get-sink-volume @DEFAULT_SINK@",
             "/  40% /"},
            {{"set-volume", "+75"}, 0, "", "", "", "get-sink-volume @DEFAULT_SINK@", "/ 100% /"},
            {{"set-volume", "-60"}, 0, "", "", "", "get-sink-volume @DEFAULT_SINK@", "/  40% /"},
            {{"mute"},
             0,
             "",
             "",
             use_pulse_line + "set-sink-mute @DEFAULT_SINK@ 1\n",
             "get-sink-mute @DEFAULT_SINK@",
             "Mute: yes"},
            {{"get"}, 0, "volume=40 mute=1\n", "", get_lines},
            {{"status", "--json"},
             0,
             "{\"ok\":true,\"backend\":\"pulse\",\"volume\":40,\"mute\":true,\"card\":\"" + card0 +
                 "\",\"output\":\"speakers\",\"input\":\"\",\"has_input\":true,\"input_volume\":"
                 "100}\n",
             "",
             get_lines},
            {{"toggle-mute"}, 0, "", "", "", "get-sink-mute @DEFAULT_SINK@", "Mute: no"},
            {{"set-input-volume", "30"},
             0,
             "",
             "",
             use_pulse_line + "set-source-volume @DEFAULT_SOURCE@ 30%\n",
             "get-source-volume @DEFAULT_SOURCE@",
             "/  30% /"},
            {{"list-outputs"},
             0,
             "* speakers\n  hdmi.stereo\n",
             "",
             use_pulse_line + "LC_ALL=C list short sinks\nLC_ALL=C info\n"},
            {{"list-inputs"},
             0,
             "* mic\n",
             "",
             use_pulse_line + "LC_ALL=C list short sources\nLC_ALL=C info\n"},
            {{"set-output", "hdmi.stereo"},
             0,
             "",
             "",
             use_pulse_line + "set-default-sink hdmi.stereo\n",
             "info",
             "Default Sink: hdmi.stereo\n"},
            {{"list-outputs"}, 0, "  speakers\n* hdmi.stereo\n", "", ""},
            {{"set-input", "mic"}, 0, "", "", use_pulse_line + "set-default-source mic\n"},
            {{"set-output", "no.such.sink"},
             4,
             "",
             fail_line("no such device"),
             use_pulse_line + "set-default-sink no.such.sink\n"},
            // Names that could change the command never reach a shell.
            {{"set-output", "two words"}, 1, "", refused, use_pulse_line},
            {{"set-output", "x' ; touch /tmp/mixer-pwned ; '"}, 1, "", refused, use_pulse_line},
            {{"set-input", "a\"b"}, 1, "", refused, use_pulse_line},
            {{"set-input", "$(touch /tmp/mixer-pwned)"}, 1, "", refused, use_pulse_line},
            {{"set-output", "`id`"}, 1, "", refused, use_pulse_line},
        };
        for (const Step &s : steps) {
            // Emptying the logs here makes the comparison below cover this step alone.
            w.clear_logs();
            auto r = w.mixer(s.args);
            // A mismatch is noted and the sequence goes on, so one run reports every step that
            // differs, with wanted and actual text side by side.
            if (r.status != s.status || r.out != s.out || r.err != s.err)
                err.text += join(s.args) + ": status " + std::to_string(r.status) + "\n  out: [" +
                            r.out + "] want [" + s.out + "]\n  err: [" + r.err + "] want [" +
                            s.err + "]\n";
            if (!s.pactl.empty())
                err.eq(w.pactl_log(), s.pactl, join(s.args) + " pactl");
            // The question goes to the server itself, so a command that reported success without
            // any effect is still caught.
            if (!s.check_cmd.empty())
                err.check(w.pactl(s.check_cmd).find(s.check_contains) != std::string::npos,
                          join(s.args) + ": pactl " + s.check_cmd + " lacks " + s.check_contains +
                              ": " + w.pactl(s.check_cmd));
        }
        // Two of the refused names would create this file if a shell ever read them.
        err.check(access("/tmp/mixer-pwned", F_OK) != 0, "a device name ran a command");
        err.eq(w.log(), "", "kernel requests");
    });
    EXPECT_EQ(msg, "");
}

// The server goes away in the middle of a command: the same call carries on
// with the kernel devices.
TEST(MixerPulse, ServerGoesAwayMidCall) {
    PULSE_REQUIREMENTS();
    struct {
        std::vector<std::string> args;
        const char *stop_at;
        std::string out, log;
    } cases[] = {
        {{"get"}, "get-sink-volume", "volume=75 mute=0\n", ""},
        {{"status"},
         "get-sink-volume",
         "backend: kernel\ncard: " + card0 + "\noutput: " + card0 +
             "\nvolume: 75%\ninput: Mic  level 50%\n",
         ""},
        {{"set-volume", "20"}, "set-sink-volume", "", "mixer WRITE_VOLUME 5140\n"},
        {{"mute"}, "set-sink-mute", "", "mixer WRITE_MUTE 1\n"},
        {{"set-input-volume", "20"}, "set-source-volume", "", "mixer WRITE_RECLEV 5140\n"},
        {{"list-outputs"}, "list", "* " + card0 + "\n", ""},
        {{"list-inputs"}, "list", "* Mic\n  Line\n  Internal Mic\n", ""},
    };
    for (const auto &c : cases) {
        // Each case loses its server, so each needs a world of its own.
        auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
            // The server still answers the info run, so the mixer has already settled on pulse
            // when the named subcommand finds it gone.
            w.stop_pulse_at(c.stop_at);
            auto r = w.mixer(c.args);
            // pactl's own complaint about the lost server may come first.
            err.check(r.status == 0, "status " + std::to_string(r.status) + ": " + r.err);
            err.eq(r.out, c.out, "output");
            // Only the mixer's own error lines carry its name. Their absence shows that the switch
            // to the kernel devices is not reported as a failure.
            err.check(r.err.find("kavrin-mixer") == std::string::npos, "error line: " + r.err);
            err.eq(w.log(), c.log, "kernel requests");
        });
        EXPECT_EQ(msg, "") << join(c.args);
    }
}

// Whatever pactl prints, the report takes what it can and never fails.
TEST(MixerPulse, MalformedOutput) {
    PULSE_REQUIREMENTS();
    // A missing percentage counts as 0 and an empty mute answer as not muted. The oversized number
    // stops at 2147483647 and is not brought down to 100. In the list, the line without a tab, the
    // blank line and the monitor vanish, but two tabs in a row give a device with an empty name,
    // printed as two blanks. Neither is the default sink, so no line has a star.
    struct {
        const char *subcommand, *text;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"get-sink-volume",
         "Volume: front-left: 65536 / lots / 0.00 dB\n",
         {"get"},
         "volume=0 mute=0\n"},
        {"get-sink-volume", "Volume: 30% 40%\n", {"get"}, "volume=30 mute=0\n"},
        {"get-sink-volume", "", {"get"}, "volume=0 mute=0\n"},
        {"get-sink-volume", "Volume: 99999999999999%\n", {"get"}, "volume=2147483647 mute=0\n"},
        {"get-sink-mute", "", {"get"}, "volume=100 mute=0\n"},
        {"get-source-volume",
         "no level here\n",
         {"status", "--json"},
         "{\"ok\":true,\"backend\":\"pulse\",\"volume\":100,\"mute\":false,\"card\":\"" + card0 +
             "\",\"output\":\"speakers\",\"input\":\"\",\"has_input\":true,"
             "\"input_volume\":0}\n"},
        {"list",
         "no tabs\n\n0\tx.monitor\n1\tonly-one-tab\n2\t\tempty\n",
         {"list-outputs"},
         "  only-one-tab\n  \n"},
        {"list", "", {"list-inputs"}, ""},
    };
    for (const auto &c : cases) {
        auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
            // Only this subcommand is faked; the others still reach the server, which is why the
            // mute case reports the real volume of 100.
            w.fake_output(c.subcommand, c.text);
            auto r = w.mixer(c.args);
            err.check(r.status == 0 && r.err.empty(), "status " + std::to_string(r.status) + r.err);
            err.eq(r.out, c.out, "output");
        });
        EXPECT_EQ(msg, "") << c.subcommand << ": " << c.text;
    }
}

// The kernel back end is chosen while a server runs when the variable is set
// (even empty) or no pactl can be run.
TEST(MixerPulse, KernelChosenDespiteServer) {
    PULSE_REQUIREMENTS();
    // Variant 0 sets the variable empty, variant 1 sets it to "0" and variant 2 hides pactl. Only
    // the presence of the variable counts, so "0" does not switch it off.
    for (int variant = 0; variant < 3; ++variant) {
        auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
            // The run is put together by hand because World::mixer only chooses whether the
            // variable is set, not which value it has.
            ts::RunOptions o;
            o.args = {ts::program("kavrin-mixer"), "get"};
            o.env = w.env(false);
            if (variant == 0)
                o.env.push_back("KAVRIN_MIXER_KERNEL=");
            if (variant == 1)
                o.env.push_back("KAVRIN_MIXER_KERNEL=0");
            // Nothing executable at /usr/bin/pactl (and none in /usr/local/bin).
            if (variant == 2 &&
                mount("/dev/null", "/usr/bin/pactl", nullptr, MS_BIND, nullptr) != 0) {
                err.check(false, "cannot hide /usr/bin/pactl");
                return;
            }
            auto r = ts::run(o);
            err.check(r.status == 0 && r.out == "volume=75 mute=0\n" && r.err.empty(),
                      "get: " + r.out + r.err);
            // For the first two variants this shows that the variable is looked at before the
            // server is asked.
            err.eq(w.pactl_log(), "", "pactl runs");
            // The /dev/null mount lies over whatever was at that path, so it is taken off again
            // before the world is torn down.
            if (variant == 2)
                umount2("/usr/bin/pactl", MNT_DETACH);
        });
        EXPECT_EQ(msg, "") << "variant " << variant;
    }
}

// Started by a program that ignores the end of its children (an ignored
// SIGCHLD survives the exec), the mixer still learns how pactl ended: the
// server is used, and a volume that was set is not reported as failed.
TEST(MixerPulse, ChildEndIgnoredByTheStarter) {
    PULSE_REQUIREMENTS();
    auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
        // The second run is a new process, so its answer shows that the volume reached the server
        // and was not merely reported as set.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"set-volume", "40"}, {"get"}}) {
            ts::RunOptions o;
            o.args = {ts::program("kavrin-mixer")};
            o.args.insert(o.args.end(), args.begin(), args.end());
            o.env = w.env(false);
            // While SIGCHLD is ignored the kernel discards ended children, and waiting for one
            // fails with ECHILD instead of giving its exit status. A mixer that took this for a
            // failed pactl would turn to the kernel devices.
            o.in_child = [] { signal(SIGCHLD, SIG_IGN); };
            auto r = ts::run(o);
            err.check(r.status == 0 && r.err.empty(), join(args) + ": " + r.out + r.err);
            if (args[0] == "get")
                err.eq(r.out, "volume=40 mute=0\n", "get");
        }
        // A silent fallback would show here as a WRITE_VOLUME request, even though the command
        // itself succeeded.
        err.eq(w.log(), "", "kernel requests");
    });
    EXPECT_EQ(msg, "");
}

// Restore on the pulse back end: volume, then mute; a saved input is a
// kernel capture source and is left alone.
TEST(MixerPulse, Restore) {
    PULSE_REQUIREMENTS();
    auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
        // The settings directory has to exist before the file can be written into it.
        ts::sh("mkdir -p " + w.dir() + "/config/kavrin");
        ts::write_file(w.conf_file(), "volume=30\nmute=1\ninput=Line\n");
        auto r = w.mixer({"restore"});
        err.check(r.status == 0 && r.out.empty() && r.err.empty(), "restore: " + r.err);
        // Unlike set-volume, restoring a volume does not unmute first, so exactly two setting
        // commands follow the info run.
        err.eq(w.pactl_log(),
               use_pulse_line +
                   "set-sink-volume @DEFAULT_SINK@ 30%\nset-sink-mute @DEFAULT_SINK@ 1\n",
               "pactl");
        err.eq(w.log(), "", "kernel requests");
        err.check(w.pactl("get-sink-volume @DEFAULT_SINK@").find("/  30% /") != std::string::npos,
                  "volume not restored");
        err.check(w.pactl("get-sink-mute @DEFAULT_SINK@").find("yes") != std::string::npos,
                  "mute not restored");
    });
    EXPECT_EQ(msg, "");
}

// Remembering saves what the devices hold now, without changing them.
TEST(MixerKernel, RememberSavesVolumeAndMute) {
    TS_REQUIRE_ROOT();
    // 10023 is 39 + 39 * 256, so both channels stand at 39%. No server runs in this world.
    auto msg = mx::in_world({"volume=10023", "mute=1"}, false, [&](mx::World &w, Errors &err) {
        // kv_mixer_remember runs in this process and not in a started kavrin-mixer, so the world's
        // settings must go into the test's own environment. putenv keeps the pointer it gets, so
        // each string needs a copy that outlives the loop.
        for (const std::string &e : w.env(true))
            putenv(strdup(e.c_str()));
        ts::sh("mkdir -p " + w.dir() + "/config/kavrin");
        ts::write_file(w.conf_file(), "volume=10\ninput=Line\n");
        err.check(kv_mixer_remember() == 0, "remember");
        // The saved 10 gives way to the device's 39 and mute is added, while the input stays
        // because remembering covers only volume and mute.
        err.eq(ts::read_file(w.conf_file()).value_or("<missing>"),
               "# kavrin-mixer: 由「聲音」設定寫入，開機後由面板套用（docs/SOUND.md）\n"
               "volume=39\nmute=1\ninput=Line\n",
               "sound.conf");
        err.eq(w.log(), "", "requests");
    });
    EXPECT_EQ(msg, "");
}

// The back-end decision inside one process: pulse once found stays; a
// kernel decision is looked at again only after more than two seconds.
long fake_now = 1000;
// The back-end code reads its seconds from here, so the test can move time on without sleeping.
long fake_clock() {
    return fake_now;
}

TEST(MixerPulse, BackendDecisionIsCached) {
    PULSE_REQUIREMENTS();
    auto msg = mx::in_world({}, true, [&](mx::World &w, Errors &err) {
        for (const std::string &e : w.env(false))
            putenv(strdup(e.c_str()));
        // This drops any decision made earlier in the process and puts the fake clock in place
        // before the first one is taken.
        backend_reset(fake_clock);
        // The kernel decision is made at 1000. At 1002 it still stands although the variable is
        // gone, since two seconds are not more than two. At 1003 the server is asked and pulse is
        // chosen.
        setenv("KAVRIN_MIXER_KERNEL", "", 1);
        err.check(use_pulse() == 0, "kernel while the variable is set");
        unsetenv("KAVRIN_MIXER_KERNEL");
        fake_now += 2;
        err.check(use_pulse() == 0, "kernel kept for two seconds");
        err.eq(w.pactl_log(), "", "pactl run within two seconds");
        fake_now += 1;
        err.check(use_pulse() == 1, "pulse after more than two seconds");
        err.eq(w.pactl_log(), use_pulse_line, "examined once");
        w.clear_logs();
        // A pulse decision does not age: even a hundred seconds later no new info run may happen.
        fake_now += 100;
        err.check(use_pulse() == 1, "pulse stays");
        kv_mixer_state s;
        // The log compared below starts with the volume query. Its one info run fetches the sink
        // name; a renewed back-end check would add another at the front.
        err.check(kv_mixer_get(&s) == 0 && s.backend == 1 && s.volume == 100, "get on pulse");
        err.eq(w.pactl_log(),
               "LC_ALL=C get-sink-volume @DEFAULT_SINK@\nLC_ALL=C get-sink-mute @DEFAULT_SINK@\n"
               "LC_ALL=C info\nLC_ALL=C get-source-volume @DEFAULT_SOURCE@\n",
               "pulse is never examined again");
        // A failing pactl drops the process to the kernel back end.
        w.stop_pulse_at("get-sink-volume");
        // The same call still succeeds, with the kernel's values, and the state it fills in names
        // the back end that really answered.
        err.check(kv_mixer_get(&s) == 0 && s.backend == 0, "get falls back");
        // The clock has not moved since the fallback, so this answer comes from the remembered
        // decision.
        err.check(use_pulse() == 0, "the cache says kernel afterwards");
    });
    EXPECT_EQ(msg, "");
}

} // namespace
