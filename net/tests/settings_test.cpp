// The settings files under stress: runs at the same time, a run killed at
// each of its system calls, leftovers of interrupted writes, files that
// would grow past what is read back, reports that cannot be written, and
// APT reading every proxy value the checks let through.
#include "net_env.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using nt::conf_header;
using nt::Errors;
using nt::file;
using nt::in_world_with_live_card;

// "NAME=value ..." of the world's environment, for shell command lines.
std::string env_prefix(const nt::World &w) {
    std::string s;
    // Values go in unquoted, so they must not hold spaces or characters special to the shell. The
    // space after the last one lets a caller append the program's path directly.
    for (const auto &e : w.env())
        s += e + " ";
    return s;
}

// Each command reads network.conf, changes its own key and writes the file back. If two of them
// overlapped, the later write would drop the other's key, so all three keys must be present after
// every round.
TEST(NetSettings, ConcurrentChangesKeepEveryKey) {
    TS_REQUIRE_ROOT();
    auto msg = in_world_with_live_card([](nt::World &w) {
        std::string net = env_prefix(w) + ts::program("kavrin-net");
        Errors err;
        for (int round = 1; round <= 8; ++round) {
            std::string n = std::to_string(round);
            // The three commands run in the background of one subshell, and "wait" holds it until
            // the last has ended, so the file is not read too early. Their messages come back as
            // one text, which has to be empty.
            auto r =
                ts::sh("(" + net + " set-search r" + n + ".example & " + net + " set-dns 192.0.2." +
                       n + " & " + net + " proxy set http://p" + n + ":3128 & wait) 2>&1");
            err.eq(r.out, "", "round " + n + " output");
            std::string text = file(w.conf_file());
            // The values carry the round number, so a line left from an earlier round cannot pass
            // for a new one; the newline at the end makes sure the whole value is matched.
            for (const std::string &line :
                 {"search=r" + n + ".example\n", "dns=192.0.2." + n + "\n",
                  "proxy.http=http://p" + n + ":3128\n"})
                err.check(text.find(line) != std::string::npos,
                          "round " + n + " lost " + line + " in:\n" + text);
        }
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// One place to stop a run: the call's name and which call of that name it is, so {"write", 3} is
// the third write.
struct syscall_point {
    std::string name;
    int occurrence; // counted over the whole run, as strace counts
};

// The system calls of one run from its taking of the settings lock on, as
// strace names and counts them.
std::vector<syscall_point> calls_after_lock(const std::string &log) {
    std::vector<syscall_point> out;
    // Counts calls by name from the start of the log, before the lock as well, because the numbers
    // must fit a run that is counted from its beginning. If four openat calls come before the
    // lock, the first one after it is number 5.
    std::map<std::string, int> seen;
    bool locked = false;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        size_t sp = line.find(' ');
        // A call interrupted by another process takes two lines, one "unfinished" and one
        // "resumed"; only the first is counted.
        if (sp == std::string::npos || line.find("resumed>") != std::string::npos)
            continue;
        // strace pads short process ids with spaces.
        size_t name_at = line.find_first_not_of(' ', sp);
        if (name_at == std::string::npos)
            continue;
        // For "812   openat(AT_FDCWD" the first space is at 3 and the name starts at 6, so the
        // rest begins with "openat(" and the name is what stands before the parenthesis.
        std::string rest = line.substr(name_at);
        size_t paren = rest.find('(');
        // Lines starting with "+++" or "---" report exits and signals, not calls.
        if (paren == std::string::npos || paren == 0 || rest[0] == '+' || rest[0] == '-')
            continue;
        std::string name = rest.substr(0, paren);
        int n = ++seen[name];
        // Set before the test below, so the flock call is itself the first point returned.
        if (name == "flock")
            locked = true;
        if (locked)
            out.push_back({name, n});
    }
    return out;
}

// A run killed at each of its system calls leaves the old settings or the
// new ones, never a mix; the next run removes what the killed ones left.
TEST(NetSettings, KillAtEachSystemCallLeavesOldOrNew) {
    TS_REQUIRE_ROOT();
    TS_REQUIRE_TOOL("strace");
    auto msg = in_world_with_live_card([](nt::World &w) {
        // OLD_TEXT is the file before the command and NEW_TEXT the exact file after it; any other
        // content following a kill counts as a mix of the two.
        struct op {
            std::vector<std::string> args;
            std::string old_text, new_text;
        };
        // Both commands change several lines at once, so a file written halfway would equal
        // neither text. The first also has to drop eth0.up=0, the second to add a proxy.https line
        // that was not there.
        const std::vector<op> ops = {
            {{"static", "eth0", "10.9.0.5/24", "10.9.0.1", "9.9.9.9"},
             conf_header + "eth0.mode=static\neth0.addr=10.8.0.5/24\neth0.gw=10.8.0.1\neth0.up=0\n"
                           "dns=8.8.8.8\n",
             conf_header +
                 "eth0.mode=static\neth0.addr=10.9.0.5/24\neth0.gw=10.9.0.1\ndns=9.9.9.9\n"},
            {{"proxy", "set", "http://new:2", "http://new:3", "new.example"},
             conf_header + "proxy.http=http://old:1\nproxy.no=old.example\n",
             conf_header + "proxy.http=http://new:2\nproxy.https=http://new:3\n"
                           "proxy.no=new.example\n"},
        };
        Errors err;
        ts::TempDir t;
        for (const auto &o : ops) {
            std::vector<std::string> run = {"strace", "-f", "-o", t.file("log"),
                                            ts::program("kavrin-net")};
            run.insert(run.end(), o.args.begin(), o.args.end());
            ts::write_file(w.conf_file(), o.old_text);
            ts::RunOptions ro;
            ro.args = run;
            ro.env = w.env();
            // The leak checker cannot run under a tracer.
            ro.env.push_back("ASAN_OPTIONS=detect_leaks=0");
            // A complete run under strace comes first. It proves that NEW_TEXT is really what the
            // command saves, and its log supplies the points for the kills.
            auto ref = ts::run(ro);
            err.check(ref.status == 0, o.args[0] + ": traced run failed: " + ref.err);
            err.eq(file(w.conf_file()), o.new_text, o.args[0] + ": traced run saved");
            auto points = calls_after_lock(file(t.file("log")));
            // Without this check a log with no flock in it would give an empty list, and the loop
            // below would pass without trying anything.
            err.check(points.size() > 5, o.args[0] + ": no lock seen in the trace");
            int killed = 0;
            for (const auto &p : points) {
                // The old text is put back before each run, since an earlier kill may have come
                // after the new file was already in place.
                ts::write_file(w.conf_file(), o.old_text);
                // For the first rename this reads "rename:signal=KILL:when=1", which tells strace
                // to kill the process at that call.
                std::string point = p.name + ":signal=KILL:when=" + std::to_string(p.occurrence);
                ro.args = {"strace",
                           "-f",
                           "-o",
                           "/dev/null",
                           "-e",
                           "trace=" + p.name,
                           "-e",
                           "inject=" + point,
                           ts::program("kavrin-net")};
                ro.args.insert(ro.args.end(), o.args.begin(), o.args.end());
                auto r = ts::run(ro);
                // A single run may still finish normally, so runs that failed are only counted,
                // and at least one is required after the loop.
                killed += r.status != 0;
                std::string text = file(w.conf_file());
                err.check(text == o.old_text || text == o.new_text,
                          o.args[0] + " killed at " + point + " left:\n" + text);
            }
            err.check(killed > 0, o.args[0] + ": no run was killed");
            // A clean run clears what the killed ones left behind.
            ro.args = {ts::program("kavrin-net")};
            ro.args.insert(ro.args.end(), o.args.begin(), o.args.end());
            // The clean run starts from the old text too, so it has a real change to save.
            ts::write_file(w.conf_file(), o.old_text);
            err.check(ts::run(ro).status == 0, o.args[0] + ": clean run");
            // Temporary files are named with ".tmp" and a digit, and all three directories that
            // the settings are written to are searched. grep prints nothing when none is left,
            // hence the empty text.
            err.eq(ts::sh("ls " + w.conf_dir() +
                          " /etc/apt/apt.conf.d /etc/profile.d | grep "
                          "'\\.tmp[0-9]'")
                       .out,
                   "", o.args[0] + ": temporary files left");
        }
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetSettings, StaleTemporaryFilesAreRemovedUnderTheLock) {
    TS_REQUIRE_ROOT();
    auto msg = in_world_with_live_card([](nt::World &w) {
        std::string d = w.conf_dir() + "/";
        // Each name is that of a settings file followed by ".tmp" and digits only. They lie in
        // three directories, while the command below changes nothing but the DNS servers, so the
        // clearing cannot be limited to the file being written.
        const std::vector<std::string> stale = {
            d + "network.conf.tmp123",
            d + "machine.conf.tmp4",
            d + "wpa_supplicant.conf.tmp99999",
            "/etc/profile.d/kavrin-proxy.sh.tmp7",
            "/etc/apt/apt.conf.d/95kavrin-proxy.tmp8",
        };
        // Near misses that belong to somebody else: a letter after ".tmp", more text after the
        // digits, and base names that are not among the settings files.
        const std::vector<std::string> kept = {d + "network.conf.tmpx", d + "network.conf.tmp1.bak",
                                               d + "other.conf.tmp5",
                                               "/etc/profile.d/other.sh.tmp9"};
        nt::sh_ok("mkdir -p /etc/profile.d /etc/apt/apt.conf.d");
        for (const auto &f : stale)
            ts::write_file(f, "half");
        for (const auto &f : kept)
            ts::write_file(f, "mine");
        Errors err;
        err.run(w.net({"set-dns", "1.1.1.1"}), 0, "", "", "set-dns");
        // read_file gives an empty result for a file that is not there.
        for (const auto &f : stale)
            err.check(!ts::read_file(f), f + " left");
        for (const auto &f : kept)
            err.check(ts::read_file(f).has_value(), f + " removed");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A change that would make network.conf longer than what is read back is
// refused before anything is changed.
TEST(NetSettings, ChangeThatWouldGrowPastTheReadLimitIsRefused) {
    TS_REQUIRE_ROOT();
    auto msg = in_world_with_live_card([](nt::World &w) {
        std::string near_limit;
        // The length is part of each line, which makes every key different. The loop ends at 4006
        // bytes, below the 4095 of the message, so this text can be read whole and only its growth
        // can be refused.
        while (near_limit.size() < 4000)
            near_limit += "other.setting" + std::to_string(near_limit.size()) + "=value\n";
        std::string too_long = near_limit;
        // Goes on in 10-byte lines to 4206 bytes, which is over the limit before any change is
        // made.
        while (too_long.size() < 4200)
            too_long += "more=" + std::to_string(too_long.size()) + "\n";
        const std::string refused = "kavrin-net: 系統拒絕了這個變更：設定檔 network.conf "
                                    "太長了（最多 4095 位元組），這次的變更沒有套用：請先刪掉用不"
                                    "到的行\n";
        // One command for each kind of setting: address, search domains, proxy and card state.
        // Even "down", which has little to save, must be refused before it acts.
        const std::vector<std::vector<std::string>> changes = {
            {"static", "eth0", "10.9.0.5/24", "10.9.0.1", "9.9.9.9", "1.1.1.1"},
            {"set-search", "a-long-search-domain.example", "b-long-search-domain.example"},
            {"proxy", "set", "http://a-long-proxy-name.example:3128"},
            {"down", "eth0"},
        };
        Errors err;
        for (const std::string &text : {near_limit, too_long}) {
            ts::write_file(w.conf_file(), text);
            for (const auto &args : changes)
                err.run(w.net(args), 6, "", refused,
                        args[0] + " over " + std::to_string(text.size()) + " bytes");
            err.eq(file(w.conf_file()), text, "settings untouched");
        }
        // Checked after all the refused commands, so a single one that acted before its length
        // check would show here, in the address, in the card's state or in the proxy file.
        err.eq(w.commands(), "", "nothing sent to the kernel");
        err.eq(ts::sh("ip -o -4 addr show dev eth0").out, "", "no address set");
        // Looks for the flag in a list such as <BROADCAST,MULTICAST,UP,LOWER_UP>. The comma
        // matters: neither LOWER_UP nor "state UP" contains ",UP".
        err.check(ts::sh("ip -o link show eth0").out.find(",UP") != std::string::npos,
                  "eth0 still up");
        err.check(!ts::read_file("/etc/profile.d/kavrin-proxy.sh"), "no proxy file written");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetSettings, ApplyBringsADownManagedCardUp) {
    TS_REQUIRE_ROOT();
    struct c {
        std::string saved;
        bool up;
        std::string address;
    };
    // The same address is saved twice, and only eth0.up=0 differs: with it, apply must leave the
    // card down and without an address.
    const std::vector<c> cases = {
        {"eth0.mode=static\neth0.addr=10.6.0.5/24\n", true, "10.6.0.5/24"},
        {"eth0.mode=static\neth0.addr=10.6.0.5/24\neth0.up=0\n", false, ""},
    };
    Errors err;
    // Each case gets a world of its own, so an address set by the first cannot show up in the
    // second; failures of both are gathered in one text.
    for (const auto &k : cases)
        err.text += nt::in_world_with_card([&](nt::World &w) {
            Errors in;
            ts::write_file(w.conf_file(), k.saved);
            in.run(w.net({"apply"}), 0, "", "", "apply " + k.saved);
            bool up = ts::sh("ip -o link show eth0").out.find(",UP") != std::string::npos;
            in.check(up == k.up, "eth0 up " + std::to_string(up) + " for " + k.saved);
            // The fourth field of the one-line output is the address with its prefix. With no
            // address awk prints nothing at all, not even a newline, so the expected text is then
            // empty.
            in.eq(ts::sh("ip -o -4 addr show dev eth0 | awk '{print $4}'").out,
                  k.address.empty() ? "" : k.address + "\n", "address for " + k.saved);
            return in.text;
        });
    EXPECT_EQ(err.text, "");
}

// Standard output on a full disk and on a pipe nobody reads.
TEST(NetSettings, AReportThatCannotBeWrittenIsAnError) {
    TS_REQUIRE_ROOT();
    TS_REQUIRE_TOOL("python3");
    auto msg = in_world_with_live_card([](nt::World &w) {
        const std::string failed =
            "kavrin-net: 系統拒絕了這個變更：輸出寫不出去（磁碟已滿或管線已關閉）\n";
        // The reading end is closed before the program starts, so its first write meets a broken
        // pipe. By default subprocess gives SIGPIPE back its usual action in the child, so a
        // program that did not deal with the signal would end with -13 instead of 6. The script
        // prints the exit status and standard error for the comparison.
        const char *closed_pipe = R"PY(
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)
sys.stdout.write("%d %s" % (p.returncode, p.stderr.decode()))
)PY";
        std::string net = ts::program("kavrin-net");
        Errors err;
        // The first element names its type, from which the type of the whole list is deduced; the
        // others can then be plain braces.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"status"},
                                                     {"status", "--json"},
                                                     {"get", "hostname"},
                                                     {"proxy", "show"},
                                                     {"test", "x.test"},
                                                     {"test", "--json"},
                                                     {"wifi", "status"}}) {
            std::string line;
            for (const auto &a : args)
                line += " " + a;
            // Every write to /dev/full fails as on a full disk. Short reports may sit in a buffer
            // until the end, so the error has to be noticed when the output is flushed, not only
            // while printing.
            auto full = ts::sh(env_prefix(w) + net + line + " >/dev/full");
            err.eq(std::to_string(full.status) + " " + full.err, "6 " + failed, "full:" + line);
            ts::RunOptions o;
            // What follows the script on the command line arrives in sys.argv[1:], which is the
            // command the script runs.
            o.args = {"python3", "-c", closed_pipe, net};
            o.args.insert(o.args.end(), args.begin(), args.end());
            o.env = w.env();
            err.eq(ts::run(o).out, "6 " + failed, "closed pipe:" + line);
        }
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Every no-proxy item the checks accept keeps APT working, and a host
// given as an IPv6 address is found by APT.
TEST(NetSettings, AptReadsEveryAcceptedProxyValue) {
    TS_REQUIRE_ROOT();
    TS_REQUIRE_TOOL("apt-config");
    auto msg = in_world_with_live_card([](nt::World &w) {
        Errors err;
        // The items mix ordinary hosts, ports, wildcards and networks with brackets and colons
        // that could upset the syntax of APT's file; "[,]" splits into two items of one bracket
        // each.
        const std::string list = "localhost,[::1],[fd00::2]:8080,[,],:,a::,*.local,10.0.0.0/8,"
                                 "host:8080,.corp.example,a_b,x[y";
        // The empty argument stands in the place of the HTTPS proxy, so only the HTTP one is set.
        err.run(w.net({"proxy", "set", "http://[fd00::1]:3128", "", list}), 0, "", "", "proxy set");
        // The order of the redirections matters: errors go to the captured output first, and only
        // then is the normal output thrown away. The text "0" below therefore means status 0 and
        // no complaint at all.
        auto dump = ts::sh("apt-config dump 2>&1 >/dev/null");
        err.eq(std::to_string(dump.status) + dump.out, "0", "apt-config dump");
        // These are asked for one by one and must be reached without the proxy. The item
        // ".corp.example" is looked up without its leading dot, which is how APT has to find it.
        for (const char *host :
             {"[::1]", "[fd00::2]:8080", "host:8080", "corp.example", "a_b", "x[y", "localhost"})
            err.eq(
                ts::sh(std::string("apt-config shell D 'Acquire::https::Proxy::") + host + "'").out,
                "D='DIRECT'\n", std::string("APT sees ") + host);
        // The brackets and the port must come back from APT unchanged, since the colons of the
        // address would otherwise run into the one before the port.
        err.eq(ts::sh("apt-config shell P Acquire::http::Proxy").out, "P='http://[fd00::1]:3128'\n",
               "APT proxy");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

} // namespace
