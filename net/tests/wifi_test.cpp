// kavrin-net's Wi-Fi commands driven for real against stand-ins for
// wpa_supplicant and wpa_cli, laid over /usr/sbin inside a private mount
// namespace and following one scenario per test.
#include "net_env.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

using nt::Errors;

#define WIFI_REQUIREMENTS()                                                                        \
    do {                                                                                           \
        TS_REQUIRE_ROOT();                                                                         \
        TS_REQUIRE_TOOL("python3");                                                                \
        TS_REQUIRE_TOOL("setpriv");                                                                \
    } while (0)

// The start of each Wi-Fi file the tool creates. wpa_cli reaches the supplicant through the
// control directory named here, and update_config=0 keeps wpa_supplicant from writing the file
// back.
const std::string head = "ctrl_interface=/run/wpa_supplicant\nupdate_config=0\n";
// Has no final newline, unlike start_failed, so the tests add one where they compare.
const std::string no_card =
    "Wi-Fi 硬體不支援或尚未可用：核心沒有偵測到無線網卡。（用有線網路，或換一張核心支援的無線網卡"
    "；見 docs/wifi-real-chip.md）";
const std::string start_failed = "Wi-Fi 連線程式（wpa_supplicant）啟動失敗\n";

// Without key_mgmt=NONE wpa_supplicant would expect a protected network. Like psk_block, this
// gives the exact bytes the tool must write, tabs included, since whole files are compared.
std::string open_block(const std::string &ssid) {
    return "network={\n\tssid=\"" + ssid + "\"\n\tkey_mgmt=NONE\n}\n";
}
std::string psk_block(const std::string &ssid, const std::string &psk) {
    return "network={\n\tssid=\"" + ssid + "\"\n\tpsk=\"" + psk + "\"\n}\n";
}

// The world of one Wi-Fi test: the kernel stand-in reporting the card
// wlan0, the program stand-ins over /usr/sbin, a private /run.
class Wifi {
  public:
    // Has to be spelled out, because declaring the copy constructor suppresses the implicit
    // default one.
    Wifi() = default;
    // The destructor unmounts, so a copy would unmount the same places a second time.
    Wifi(const Wifi &) = delete;
    Wifi &operator=(const Wifi &) = delete;
    // PROGRAMS false hides any wpa_supplicant and wpa_cli of the machine.
    std::string setup(const std::string &scenario, const std::string &state = "wifi=wlan0\n",
                      bool programs = true) {
        if (auto e = w.setup({.state = state}); !e.empty())
            return e;
        // An empty /run keeps control directories of the real machine out of sight and takes the
        // one made during the test.
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            return "tmpfs on /run failed";
        std::string sbin = dir.file("sbin");
        mkdir(sbin.c_str(), 0755);
        mkdir(state_dir().c_str(), 0755);
        ts::write_file(state_dir() + "/scenario", scenario);
        auto script = ts::read_file(ts::source_dir() + "/net/tests/wpa_standin.py");
        if (!script)
            return "wpa_standin.py not found";
        for (const char *name : {"wpa_supplicant", "wpa_cli"}) {
            // The condition below is true on failure in both branches: either the script could not
            // be written, or mknod did not return 0. Both names get the same script.
            std::string p = sbin + "/" + name;
            // A character device 0:0 is an overlay whiteout: it hides the
            // machine's own program of that name.
            if (programs ? !ts::write_file(p, *script, 0755)
                         : mknod(p.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0)
                return "cannot make " + p;
        }
        // In an overlay the leftmost lower directory lies on top, so the two files cover their
        // namesakes and everything else in /usr/sbin shows through. They are made before the mount
        // because changing a lower directory underneath an overlay has undefined results.
        std::string data = "lowerdir=" + sbin + ":/usr/sbin";
        if (mount("overlay", "/usr/sbin", "overlay", 0, data.c_str()) != 0)
            return "overlay on /usr/sbin failed";
        w.add_env("WPA_STANDIN=" + state_dir());
        return "";
    }
    // Several tests build one world after another in the same namespaces, so the mounts must go
    // before the next setup. MNT_DETACH works even while a process still uses them.
    ~Wifi() {
        umount2("/usr/sbin", MNT_DETACH);
        umount2("/run", MNT_DETACH);
    }
    std::string state_dir() const { return dir.file("state"); }
    std::string calls() const { return ts::read_file(state_dir() + "/calls").value_or(""); }
    std::string conf() const {
        return ts::read_file(w.conf_dir() + "/wpa_supplicant.conf").value_or("<missing>");
    }
    // Gives -1 for a missing file, a value no real mode can have.
    int conf_mode() const {
        struct stat st;
        return stat((w.conf_dir() + "/wpa_supplicant.conf").c_str(), &st) == 0
                   ? static_cast<int>(st.st_mode & 07777)
                   : -1;
    }
    void write_conf(const std::string &text) const {
        ts::write_file(w.conf_dir() + "/wpa_supplicant.conf", text, 0600);
    }
    // The runs told to hang are gone: killed, and waited for.
    std::string hung_runs_gone() const {
        // The file lists one process number per line. If it is empty the scenario did not take
        // place, and that is reported as a failure instead of passing unnoticed.
        std::string pids = ts::read_file(state_dir() + "/hung").value_or("");
        if (pids.empty())
            return "no run hung";
        for (size_t at = 0; at < pids.size();) {
            size_t end = pids.find('\n', at);
            std::string pid = pids.substr(at, end - at);
            struct stat st;
            // A killed process keeps its /proc entry until its parent has waited for it, so a
            // missing entry proves both the kill and the wait.
            if (stat(("/proc/" + pid).c_str(), &st) == 0)
                return "run " + pid + " still exists";
            at = end + 1;
        }
        return "";
    }
    // One logged run of wpa_cli with COMMAND.
    std::string cli(const std::string &command) const {
        return "wpa_cli -i wlan0 " + command + "\n";
    }
    std::string start_line() const {
        return "wpa_supplicant -B -i wlan0 -c " + w.conf_dir() + "/wpa_supplicant.conf\n";
    }
    // The runs of a list that finds no supplicant and starts one.
    std::string started_list() const {
        // The first ping gets no answer, which leads to the start; the second one does, and only
        // then come the scan and the reading of its results.
        return cli("ping") + start_line() + cli("ping") + cli("scan") + cli("scan_results");
    }

    // The destructor body unmounts before either member is destroyed, so the directory under the
    // overlay is still there at that moment.
    nt::World w;
    ts::TempDir dir;
};

// The body runs inside the namespaces and hands its verdict back as text, empty for success. That
// is why the tests collect failures in Errors and compare the returned string outside.
std::string run_in_ns(const std::function<std::string()> &body) {
    return ts::in_namespaces(nt::world_ns, body);
}

// Runs BODY in fresh namespaces on one Wi-Fi world set up for SCENARIO.
std::string with_wifi(const std::string &scenario, const std::function<std::string(Wifi &)> &body) {
    // The world is created inside the lambda so that its mounts land in the new namespaces. If
    // setup fails, its reason becomes the failure text of the test and the body is not run.
    return run_in_ns([&] {
        Wifi f;
        if (auto e = f.setup(scenario); !e.empty())
            return e;
        return body(f);
    });
}

TEST(Wifi, AvailabilityAndNonRootUsers) {
    WIFI_REQUIREMENTS();
    auto msg = run_in_ns([] {
        Errors err;
        {
            // The inner braces end this world, and with it its mounts, before the next one is set
            // up over the same directories.
            Wifi f;
            if (auto e = f.setup("", "wifi=\n"); !e.empty())
                return e;
            // For status the message is the answer and goes to standard output; for the commands
            // that cannot do their work it goes to standard error. The exit status is 5 either
            // way.
            err.run(f.w.net({"wifi", "status"}), 5, no_card + "\n", "", "status without a card");
            err.run(f.w.net({"wifi", "list"}), 5, "", no_card + "\n", "list without a card");
            err.run(f.w.net({"wifi", "connect", "Home", "password1"}), 5, "", no_card + "\n",
                    "connect without a card");
            err.run(f.w.net({"wifi", "forget", "Home"}), 5, "", no_card + "\n",
                    "forget without a card");
        }
        {
            Wifi f;
            // With two cards listed, the message names the first one, wlan1, so the order of the
            // list counts.
            if (auto e = f.setup("", "wifi=wlan1,wlan0\n", false); !e.empty())
                return e;
            err.run(f.w.net({"wifi", "status"}), 5,
                    "Wi-Fi 尚未可用：偵測到無線網卡 wlan1，但系統沒有 Wi-Fi 連線程式"
                    "（wpa_supplicant、wpa_cli）。安裝後才能掃描與連線。\n",
                    "", "status without the programs");
        }
        Wifi f;
        if (auto e = f.setup(""); !e.empty())
            return e;
        err.run(f.w.net({"wifi", "status"}), 0, "無線網卡 wlan0\n", "", "status");
        // Values are judged first, then the user; a non-root user keeps the
        // availability message.
        err.run(f.w.net({"wifi", "connect", std::string(33, 's')}, true), 4, "",
                "網路名稱（SSID）要是 1 到 32 個字元\n", "long SSID as nobody");
        const std::vector<std::vector<std::string>> as_nobody = {
            {"wifi", "connect", "Home", "password1"},
            {"wifi", "connect", "Home", "-"},
            {"wifi", "disconnect"},
            {"wifi", "forget", "Home"},
        };
        // All four need root and end with status 3. Listing is checked separately because it has a
        // message of its own.
        for (const auto &args : as_nobody)
            err.run(f.w.net(args, true), 3, "", "無線網卡 wlan0\n", "nobody: " + args[1]);
        err.run(f.w.net({"wifi", "list"}, true), 3, "", "掃描 Wi-Fi 需要系統管理員權限\n",
                "list as nobody");
        // Covers all the runs above in this world: a refusal must come before any program is
        // started or any file is created.
        err.eq(f.calls(), "", "nothing run for refusals");
        err.eq(f.conf(), "<missing>", "no Wi-Fi file for refusals");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Every forbidden byte of a network name or password is refused before
// anything is run or written.
TEST(Wifi, ForbiddenNamesAndPasswordsTouchNothing) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("", [](Wifi &f) {
        // A saved network is put in place first, so that the final comparison shows an existing
        // file was left alone and not merely that none was created.
        f.write_conf(head + psk_block("Home", "password1"));
        Errors err;
        const std::string bad_name = "網路名稱含有不能用的字元\n";
        const std::string bad_psk = "Wi-Fi 密碼含有不能用的字元\n";
        struct c {
            std::vector<std::string> args;
            std::string err;
        };
        // "short" has 5 characters and the other password 64, so they fall on either side of the
        // allowed 8 to 63. The empty name lies just below the limit of 1.
        std::vector<c> cases = {
            {{"connect", ""}, "網路名稱（SSID）要是 1 到 32 個字元\n"},
            {{"connect", "Home", "short"}, "Wi-Fi 密碼要是 8 到 63 個字元\n"},
            {{"connect", "Home", std::string(64, 'p')}, "Wi-Fi 密碼要是 8 到 63 個字元\n"},
            {{"forget", "a\"b"}, bad_name},
        };
        // Starts at 1 because a NUL cannot be part of a program argument. The loop adds 31 names
        // and 31 passwords.
        for (int b = 1; b < 0x20; ++b) {
            cases.push_back({{"connect", "a" + std::string(1, static_cast<char>(b))}, bad_name});
            cases.push_back(
                {{"connect", "Home", "password" + std::string(1, static_cast<char>(b))}, bad_psk});
        }
        for (const char *q : {"\"", "\\"}) {
            // Written into the file as it is, the name with the quote would end the ssid string,
            // close its block and open another network. Quote and backslash are tried in the
            // password on their own.
            cases.push_back({{"connect", std::string("x") + q + "\n}\nnetwork={"}, bad_name});
            cases.push_back({{"connect", "Home", std::string("password") + q}, bad_psk});
        }
        for (auto &k : cases) {
            // With "wifi" put in front, args[2] is the network name, which the failure label uses.
            k.args.insert(k.args.begin(), "wifi");
            err.run(f.w.net(k.args), 4, "", k.err, "refused: " + k.args[2]);
        }
        err.eq(f.calls(), "", "nothing run");
        err.eq(f.conf(), head + psk_block("Home", "password1"), "Wi-Fi file untouched");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(Wifi, ListStartsTheSupplicantAndMergesNetworks) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("", [](Wifi &f) {
        std::string results = f.dir.file("results");
        // Home is seen twice and appears once with the stronger signal. The percentage is 2 * (dBm
        // + 100): -50 gives 100, -70 gives 60 and -100 gives 0. WPA2 and WEP both count as
        // secured, [ESS] alone as open.
        ts::write_file(results, "bssid / frequency / signal level / flags / ssid\n"
                                "02:00:00:00:00:01\t2412\t-80\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                                "02:00:00:00:00:02\t2437\t-50\t[WPA2-PSK-CCMP][ESS]\tHome\n"
                                "02:00:00:00:00:03\t2462\t-100\t[ESS]\tCafe\n"
                                "02:00:00:00:00:04\t5180\t-70\t[WEP][ESS]\t老家\n");
        // The scenario is written only now because it has to name the results file, whose path is
        // unknown before the world exists.
        ts::write_file(f.state_dir() + "/scenario", "scan_results=" + results + "\n");
        Errors err;
        err.run(f.w.net({"wifi", "list"}), 0,
                "Home\t100\tsecured\t\nCafe\t0\topen\t\n老家\t60\tsecured\t\n", "", "first list");
        err.eq(f.calls(), f.started_list(), "the supplicant was started");
        err.eq(f.conf(), head, "a new Wi-Fi file holds the head");
        err.check(f.conf_mode() == 0600, "Wi-Fi file mode " + std::to_string(f.conf_mode()));
        struct stat st;
        // /run started as an empty tmpfs, so this directory can only have appeared during the list
        // run.
        err.check(stat("/run/wpa_supplicant", &st) == 0 && S_ISDIR(st.st_mode),
                  "control directory made");

        // Running already: no second start; saved networks are marked, also
        // those whose names wpa_cli prints escaped.
        f.write_conf(head + open_block("Cafe") + open_block("老家"));
        // Empties the log so that the comparison below sees the second run alone.
        ts::write_file(f.state_dir() + "/calls", "");
        err.run(f.w.net({"wifi", "list"}), 0,
                "Home\t100\tsecured\t\nCafe\t0\topen\tsaved\n老家\t60\tsecured\tsaved\n", "",
                "second list");
        err.eq(f.calls(), f.cli("ping") + f.cli("scan") + f.cli("scan_results"), "no second start");

        // A flood of output is cut, read to its end and not waited on.
        ts::write_file(f.state_dir() + "/scenario",
                       "scan_results=" + results + "\nscan_results_flood=1000000\n");
        auto r = f.w.net({"wifi", "list"});
        // Status and error text go into this message first, since the exact comparison that
        // follows would show only a different output.
        err.check(r.status == 0 && r.out.starts_with("Home\t100\tsecured\t\n") &&
                      r.out.find("flood\t100\topen\t\n") != std::string::npos,
                  "flooded list: " + std::to_string(r.status) + " " + r.err);
        // The line cut at the end of the collected output names no network.
        err.eq(r.out,
               "Home\t100\tsecured\t\nCafe\t0\topen\tsaved\n老家\t60\tsecured\tsaved\nflood\t100\to"
               "pen\t\n",
               "flooded list");

        // Here the scan is accepted but reading its results fails, which ends in status 6 and an
        // empty list on standard output.
        ts::write_file(f.state_dir() + "/scenario", "scan_results_exit=1\n");
        err.run(f.w.net({"wifi", "list"}), 6, "", "讀不到掃描結果\n", "scan results fail");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A supplicant that starts but never answers, one whose start fails, and
// one whose start never ends (killed at its time limit, though it ignores
// SIGTERM).
TEST(Wifi, SupplicantThatNeverAnswers) {
    WIFI_REQUIREMENTS();
    auto msg = run_in_ns([] {
        Errors err;
        for (const char *mode : {"silent", "fail", "hang"}) {
            Wifi f;
            if (auto e = f.setup(std::string("start=") + mode + "\n"); !e.empty())
                return e;
            // All three modes lead to the same message and status, so the user sees no difference.
            // Each pass builds a fresh world, which is torn down at the end of the loop body.
            err.run(f.w.net({"wifi", "list"}), 6, "", start_failed, std::string("list ") + mode);
            if (std::string(mode) == "hang")
                err.eq(f.hung_runs_gone(), "", "start killed");
            if (std::string(mode) == "silent")
                err.eq(
                    f.calls(),
                    f.cli("ping") + f.start_line() +
                        [&] {
                            // With the ping before the start, a silent supplicant is asked 21
                            // times in all before the tool gives up.
                            std::string pings;
                            for (int i = 0; i < 20; ++i)
                                pings += f.cli("ping");
                            return pings;
                        }(),
                    "twenty pings after the start");
            if (std::string(mode) == "fail") {
                err.run(f.w.net({"wifi", "connect", "Home", "password1"}), 6, "", start_failed,
                        "connect with a failing start");
                // The network is saved before the supplicant is started, so a failed start does
                // not lose what the user typed.
                err.eq(f.conf(), head + psk_block("Home", "password1"), "block saved anyway");
            }
        }
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A wpa_cli that hangs on its first ping is killed after its 3 seconds; the
// list goes on with a start.
TEST(Wifi, HangingPingIsKilled) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("ping=hang-once\n", [](Wifi &f) {
        Errors err;
        // The killed ping counts as no answer and not as an error of the list, so the run ends
        // with status 0. The output is empty because this scenario offers no networks.
        err.run(f.w.net({"wifi", "list"}), 0, "", "", "list after a hanging ping");
        err.eq(f.hung_runs_gone(), "", "hanging ping killed");
        err.eq(f.calls(), f.started_list(), "calls");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A supplicant that goes into the background leaving a process that holds
// the output open: the start is over when the program itself ends.
TEST(Wifi, DaemonHoldingTheOutputIsNotWaitedFor) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("start=daemon\n", [](Wifi &f) {
        Errors err;
        err.run(f.w.net({"wifi", "list"}), 0, "", "", "list after a daemonising start");
        err.eq(f.calls(), f.started_list(), "calls");
        // The process outlives the list run, so the test has to kill it. If its number was not
        // recorded, the scenario never happened and the test fails.
        if (auto pid = ts::read_file(f.state_dir() + "/daemon"))
            kill(std::stoi(*pid), SIGKILL);
        else
            err.check(false, "no daemon was left");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(Wifi, ConnectDisconnectForget) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("associate_after=3\n", [](Wifi &f) {
        ts::write_file(f.state_dir() + "/running", "");
        // Written by hand: a comment and a network the tool did not write.
        const std::string by_hand = "# by hand\nnetwork={\n\tssid=\"Office\"\n\tpriority=9\n}\n";
        f.write_conf(head + by_hand);
        Errors err;
        err.run(f.w.net({"wifi", "connect", "Home", "password1"}), 0, "", "已連上「Home」\n",
                "connect");
        // The scenario reports the association on the third status run, and the tool must stop
        // asking right there.
        err.eq(f.calls(),
               f.cli("ping") + f.cli("reconfigure") + f.cli("status") + f.cli("status") +
                   f.cli("status"),
               "association waited for");
        // An address is requested once, and only after the association; the test with a wrong
        // password checks that none is requested without it.
        err.eq(f.w.commands(), "dhcp\n", "DHCP after association");
        err.eq(f.conf(), head + by_hand + psk_block("Home", "password1"), "block added");
        err.check(f.conf_mode() == 0600, "mode kept");

        // A single dash as password stands for an open network, just like leaving the password
        // out, which the UTF-8 name below does.
        err.run(f.w.net({"wifi", "connect", "Cafe", "-"}), 0, "", "已連上「Cafe」\n",
                "open network with -");
        err.run(f.w.net({"wifi", "connect", "Home", "password2"}), 0, "", "已連上「Home」\n",
                "new password");
        // Home's old block is removed and the new one appended, so Cafe, which was added later,
        // now comes before it. The text written by hand keeps its place.
        err.eq(f.conf(), head + by_hand + open_block("Cafe") + psk_block("Home", "password2"),
               "one block per network, the changed one last");
        err.run(f.w.net({"wifi", "connect", "咖啡店"}), 0, "", "已連上「咖啡店」\n",
                "UTF-8 name, no password");

        ts::write_file(f.state_dir() + "/calls", "");
        err.run(f.w.net({"wifi", "disconnect"}), 0, "", "已中斷 Wi-Fi 連線\n", "disconnect");
        err.eq(f.calls(), f.cli("disconnect"), "disconnect run");
        err.run(f.w.net({"wifi", "forget", "Home"}), 0, "", "已忘記「Home」\n", "forget");
        err.run(f.w.net({"wifi", "forget", "Office"}), 0, "", "已忘記「Office」\n",
                "forget one written by hand");
        // Forgetting a network that is not saved succeeds and still triggers a reconfigure, which
        // accounts for the third one in the log.
        err.run(f.w.net({"wifi", "forget", "Nowhere"}), 0, "", "已忘記「Nowhere」\n",
                "forget one not saved");
        // The whole Office block is gone, including its priority line, while the comment above it
        // stays because it lies outside the block.
        err.eq(f.conf(), head + "# by hand\n" + open_block("Cafe") + open_block("咖啡店"),
               "forgotten");
        err.eq(f.calls(),
               f.cli("disconnect") + f.cli("reconfigure") + f.cli("reconfigure") +
                   f.cli("reconfigure"),
               "reconfigured after each forget");

        // A settings directory that cannot be written.
        nt::sh_ok("rm -rf " + f.w.conf_dir() + " && touch " + f.w.conf_dir());
        err.run(f.w.net({"wifi", "connect", "Home", "password1"}), 6, "", "寫不進 Wi-Fi 設定檔\n",
                "connect without a settings directory");
        err.run(f.w.net({"wifi", "forget", "Home"}), 6, "", "寫不進 Wi-Fi 設定檔\n",
                "forget without a settings directory");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Another run may save its networks between this run's finding the Wi-Fi
// file unreadable and its writing the head: the head alone must not replace
// them. strace makes the file look missing to this run's access() check.
TEST(Wifi, HeadNeverReplacesNetworksSavedMeanwhile) {
    WIFI_REQUIREMENTS();
    TS_REQUIRE_TOOL("strace");
    auto msg = with_wifi("", [](Wifi &f) {
        const std::string office = psk_block("Office", "password0");
        struct c {
            std::vector<std::string> args;
            std::string err, conf;
        };
        // Listing must leave the saved network as it is, and connecting must add its block after
        // it. In both cases the tool first believes that the file is missing.
        const std::vector<c> cases = {
            {{"wifi", "list"}, "", head + office},
            {{"wifi", "connect", "Home", "password1"},
             "已連上「Home」\n",
             head + office + psk_block("Home", "password1")},
        };
        Errors err;
        for (const auto &k : cases) {
            // Restores the starting content for each case, so that one case does not depend on
            // what the previous one wrote.
            f.write_conf(head + office);
            // Not -f: the stand-ins read the file as it is.
            ts::RunOptions o;
            // The trace goes to /dev/null because standard error is compared below. -P limits the
            // injected ENOENT to the Wi-Fi file, and three call names are listed since the C
            // library may use any of them for access().
            o.args = {"strace",
                      "-o",
                      "/dev/null",
                      "-P",
                      f.w.conf_dir() + "/wpa_supplicant.conf",
                      "-e",
                      "trace=access,faccessat,faccessat2",
                      "-e",
                      "inject=access,faccessat,faccessat2:error=ENOENT",
                      ts::program("kavrin-net")};
            o.args.insert(o.args.end(), k.args.begin(), k.args.end());
            o.env = f.w.env();
            // The leak checker cannot run under a tracer.
            o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
            o.timeout_ms = 90000;
            err.run(ts::run(o), 0, "", k.err, k.args[1]);
            err.eq(f.conf(), k.conf, k.args[1] + ": Wi-Fi file");
        }
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A password that never associates: thirty status checks a second apart,
// then the refusal; the block stays.
TEST(Wifi, ConnectThatNeverAssociates) {
    WIFI_REQUIREMENTS();
    auto msg = with_wifi("associate_after=never\n", [](Wifi &f) {
        Errors err;
        err.run(f.w.net({"wifi", "connect", "Home", "wrongpassword"}), 6, "",
                "連不上「Home」：密碼可能不對，或訊號太弱\n", "never associates");
        // No supplicant runs at first, so the log holds the ping without an answer, the start and
        // a second ping before the reconfigure.
        std::string want = f.cli("ping") + f.start_line() + f.cli("ping") + f.cli("reconfigure");
        for (int i = 0; i < 30; ++i)
            want += f.cli("status");
        err.eq(f.calls(), want, "thirty status runs");
        err.eq(f.w.commands(), "", "no DHCP");
        // The refusal does not undo the save: the network stays in the file with the password that
        // was given.
        err.eq(f.conf(), head + psk_block("Home", "wrongpassword"), "the block stays");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

} // namespace
