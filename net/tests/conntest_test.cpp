// `kavrin-net test` against real peers: a router in a network namespace of
// its own, joined by a veth pair, with dnsmasq answering for test.domain,
// Python's http.server, and misbehaving DNS and web servers.
#include "net_env.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nt::Errors;

// The do/while wrapper makes the macro a single statement that takes a semicolon like a call. The
// tools are those that Router and make_path run: ip and nsenter to build and enter the router's
// namespace, dnsmasq and python3 as servers, ss to see when they listen.
#define PEER_REQUIREMENTS()                                                                        \
    do {                                                                                           \
        TS_REQUIRE_ROOT();                                                                         \
        TS_REQUIRE_TOOL("ip");                                                                     \
        TS_REQUIRE_TOOL("python3");                                                                \
        TS_REQUIRE_TOOL("dnsmasq");                                                                \
        TS_REQUIRE_TOOL("nsenter");                                                                \
        TS_REQUIRE_TOOL("ss");                                                                     \
    } while (0)

// A second network namespace, held open by a child process, and the
// servers started in it.
class Router {
  public:
    Router() = default;
    // A copy would hold the same process ids, so two destructors would kill and wait for them, the
    // second time when the numbers may already belong to other processes.
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;
    // SIGKILL cannot be caught, so each blocking waitpid comes to an end. The namespace holder is
    // the first entry and the servers follow; killing the holder first is no trouble, because a
    // network namespace lives on while a server is still in it.
    ~Router() {
        for (pid_t p : children_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    // Forks a child that moves into a new network namespace and then only sleeps. One byte over a
    // pipe tells the parent how that went: '1' for success, '0' for a refused unshare. Returning
    // before that byte would let nsenter enter the child while it is still in the client's
    // namespace.
    std::string start() {
        int fds[2];
        if (pipe(fds) != 0)
            return "pipe failed";
        pid_t pid = fork();
        if (pid < 0)
            return "fork failed";
        if (pid == 0) {
            // The destructor does not run when the test process is killed, and the child would
            // then sleep on for good; this ties its life to its parent's.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            // The network alone is unshared. The child keeps the file system view of the test,
            // which is how servers started later can read and write files in the test's directory.
            char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            close(fds[1]);
            // pause returns after a handled signal, hence the loop. The process has to stay alive
            // because nsenter finds the namespace through its pid.
            for (;;)
                pause();
        }
        // Recorded before the handshake is read, so that the destructor also reaps a child whose
        // unshare failed.
        children_.push_back(pid);
        pid_ = pid;
        // The parent's own write end must be closed before the read. If the child dies without
        // writing, read reports end of file only once no write end is open; otherwise it would
        // block forever.
        close(fds[1]);
        char ok = '0';
        bool got = read(fds[0], &ok, 1) == 1;
        close(fds[0]);
        if (!got || ok != '1')
            return "router namespace failed";
        // A new network namespace starts with its loopback interface down.
        return sh("ip link set lo up");
    }
    std::string pid() const { return std::to_string(pid_); }
    // Runs a shell script inside the router's namespace.
    std::string sh(const std::string &script) const {
        // SCRIPT is placed between single quotes on a shell command line, so it must not contain a
        // single quote itself; double quotes are fine.
        return nt::sh_ok("nsenter -t " + pid() + " -n sh -c '" + script + "'");
    }
    // Starts a server inside the router's namespace; it is killed with the
    // router.
    void spawn(const std::vector<std::string> &args) {
        // The arguments go to execvp as a list, without a shell, so they need no quoting. A server
        // that fails to start is not reported here; it shows when wait_listening finds nothing on
        // its port.
        std::vector<std::string> full = {"nsenter", "-t", pid(), "-n"};
        full.insert(full.end(), args.begin(), args.end());
        pid_t p = fork();
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // The pointers refer to the strings in "full", which must stay unchanged until the
            // exec; execvp also needs the null pointer at the end.
            std::vector<char *> argv;
            for (auto &a : full)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // _exit skips the exit handlers and the buffered output that fork copied from the test
            // process; 127 is the shell's usual code for a command that could not be run.
            _exit(127);
        }
        if (p > 0)
            children_.push_back(p);
    }
    // Waits until something listens on PORT ("udp" or "tcp").
    std::string wait_listening(const std::string &proto, int port) const {
        // -H drops the heading line. The loop below takes any output as a listener, so with the
        // heading it would succeed on its first round every time.
        std::string flag = proto == "udp" ? "-Hlun" : "-Hltn";
        std::string cmd =
            "nsenter -t " + pid() + " -n ss " + flag + " 'sport = :" + std::to_string(port) + "'";
        // 1000 rounds with a pause of 10 ms give a server at least ten seconds, plus the time the
        // ss calls take.
        for (int i = 0; i < 1000; ++i) {
            if (!ts::sh(cmd).out.empty())
                return "";
            usleep(10000);
        }
        return "nothing listens on " + proto + " port " + std::to_string(port);
    }

  private:
    pid_t pid_ = -1;
    std::vector<pid_t> children_;
};

// The defaults describe a path on which every step works, so a test case names just what it
// changes. The string "none" for web means that nothing listens on port 80.
struct PathOptions {
    std::string dns = "10.20.0.1"; // the servers the kernel stand-in hands out
    bool dnsmasq = true;
    std::string web = "200"; // "200", "404", "none" or a mode of peers.py ("record" saves
                             // the request as "request" in the test's directory)
    std::string dns_peer;    // a mode of peers.py for a DNS server on 10.20.0.9
    bool ignore_pings = false;
    std::string more_names; // further names dnsmasq gives 10.20.0.1
};

// The client (this namespace, card eth0 10.20.0.2/24, default route through
// the router) and the router (10.20.0.1 and 10.20.0.9 on r0) with its
// servers.
std::string make_path(Router &r, const PathOptions &o, const ts::TempDir &dir) {
    // The router comes first because the veth pair below is created with its far end directly in
    // the namespace of r.pid().
    if (auto e = r.start(); !e.empty())
        return e;
    std::string setup = "sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\" && "
                        "ip link add eth0 type veth peer name r0 netns " +
                        r.pid() +
                        " && ip link set eth0 up && ip addr add 10.20.0.2/24 dev eth0 && "
                        "ip route add default via 10.20.0.1";
    if (auto e = nt::sh_ok(setup); !e.empty())
        return e;
    if (auto e = r.sh(
            "ip link set r0 up && ip addr add 10.20.0.1/24 dev r0 && "
            "ip addr add 10.20.0.9/24 dev r0" +
            std::string(o.ignore_pings ? " && sysctl -qw net.ipv4.icmp_echo_ignore_all=1" : ""));
        !e.empty())
        return e;
    std::string hosts = dir.file("hosts");
    // One hosts line gives all names the same address, so more_names is a list separated by
    // spaces.
    ts::write_file(hosts, "10.20.0.1 www.test.domain " + o.more_names + "\n");
    std::string peers = ts::source_dir() + "/net/tests/peers.py";
    if (o.dnsmasq) {
        // Staying in the foreground keeps dnsmasq the process whose pid spawn recorded; a daemon
        // would fork away from it and survive the router. With no configuration, resolv.conf or
        // system hosts file it knows nothing but the file above, and --local makes it answer for
        // test.domain itself instead of looking for another server.
        r.spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                 "--no-hosts", "--addn-hosts=" + hosts, "--local=/test.domain/",
                 "--listen-address=10.20.0.1", "--bind-interfaces", "--pid-file=", "--user=root"});
        // A query sent before the socket exists would be lost, and the test would report a dead
        // DNS server.
        if (auto e = r.wait_listening("udp", 53); !e.empty())
            return e;
    }
    if (!o.dns_peer.empty())
        r.spawn({"python3", peers, "dns", "10.20.0.9", o.dns_peer});
    if (o.web == "200" || o.web == "404") {
        // The server lists a directory for "/", and answers 404 when its
        // directory does not exist.
        std::string root = o.web == "200" ? dir.path() : dir.file("missing");
        r.spawn({"python3", "-m", "http.server", "80", "--bind", "10.20.0.1", "--directory", root});
    } else if (o.web == "record") {
        // The extra argument is the path at which the request is saved; HttpRequestBytes reads the
        // same file from the directory it is given.
        r.spawn({"python3", peers, "http", "10.20.0.1", o.web, dir.file("request")});
    } else if (o.web != "none") {
        r.spawn({"python3", peers, "http", "10.20.0.1", o.web});
    }
    // With "none" nothing was started, and waiting would use up the full ten seconds and then fail
    // the set-up.
    if (o.web != "none")
        if (auto e = r.wait_listening("tcp", 80); !e.empty())
            return e;
    if (!o.dns_peer.empty())
        if (auto e = r.wait_listening("udp", 53); !e.empty())
            return e;
    return "";
}

// Runs BODY in fresh namespaces on a path made with O; BODY gets the
// client's world and the test's directory. "" or what failed.
std::string on_path(const PathOptions &o,
                    const std::function<std::string(nt::World &, const ts::TempDir &)> &body) {
    // The world outlives the router and the folder its servers use.
    return nt::in_world({.state = "ipv4=static\nauto_dns=" + o.dns + "\n"}, [&](nt::World &w) {
        Router r;
        ts::TempDir dir;
        // A set-up failure is returned in the same way as a failed check, so the test shows it as
        // the case's message and BODY never runs.
        if (auto e = make_path(r, o, dir); !e.empty())
            return e;
        return body(w, dir);
    });
}

// Measured times vary; every "N ms" becomes "# ms".
std::string without_times(const std::string &s) {
    // The unit is part of the pattern, so other numbers stay comparable: "回應 200（12 ms）" becomes
    // "回應 200（# ms）", with the status code intact.
    return std::regex_replace(s, std::regex("[0-9]+ ms"), "# ms");
}

// The ending （手動） follows from the ipv4=static that on_path seeds; with ipv4=dhcp the tool prints
// （DHCP） there, as CardAndAddress expects.
const std::string card_ok = "[通] 網路卡與 IP 位址：eth0：10.20.0.2/24（手動）\n";
// The "#" stands where the tool prints a number, so this text and dns_ok match only output that
// went through without_times.
const std::string router_ok = "[通] 連到路由器（閘道）：閘道 10.20.0.1 回應 # ms\n";
// A silent gateway does not end the run: the case that uses this line still expects the later
// steps and status 0.
const std::string router_silent = "[不通] 連到路由器（閘道）：閘道 10.20.0.1 沒有回應\n";
const std::string dns_ok =
    "[通] 網域名稱解析（DNS）：www.test.domain → 10.20.0.1（由 10.20.0.1 回答，# ms）\n";
const std::string works = "結果：網路正常：可以連到網際網路\n";
// The failed step together with the verdict line. It serves a closed port as well as servers that
// accept the connection but send nothing usable.
const std::string unreachable =
    "[不通] 連到網站（HTTP）：連不上 www.test.domain（10.20.0.1:80）\n"
    "結果：名稱查得到但連不上網站：防火牆、代理伺服器或上游網路可能擋住了\n";

// One run of the tool: ARGS follow the word "test" on the command line, and OUT is the complete
// standard output after without_times.
struct PathCase {
    const char *what;
    PathOptions opts;
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Gives each case a path of its own, so no server or address is carried over to the next. Failures
// are gathered under the case's name instead of stopping at the first, and an empty result means
// that every case passed.
std::string run_cases(const std::vector<PathCase> &cases) {
    Errors err;
    for (const auto &c : cases) {
        auto msg = on_path(c.opts, [&](nt::World &w, const ts::TempDir &) {
            std::vector<std::string> args = {"test"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto res = w.net(args);
            Errors in;
            in.check(res.status == c.status, "status " + std::to_string(res.status));
            // The whole output is compared, so an additional or missing step fails the case, and
            // so does anything on standard error.
            in.eq(without_times(res.out), c.out, "output");
            in.eq(res.err, "", "standard error");
            return in.text;
        });
        if (!msg.empty())
            err.text += std::string(c.what) + ":\n" + msg;
    }
    return err.text;
}

// Runs that end in the "works" verdict expect status 0 and the others 7. The failed step alone
// does not decide it: the unanswered ping still ends in 0. The 404 case also shows that any HTTP
// status counts as reachable, and that a trailing dot in the host is kept in both lines. In the
// last case the tool falls back to example.com, a name this dnsmasq has no address for and nobody
// to ask about.
TEST(ConnTest, WorkingPathAndItsVariants) {
    PEER_REQUIREMENTS();
    const std::vector<PathCase> cases = {
        {"working path",
         {},
         {"www.test.domain"},
         0,
         card_ok + router_ok + dns_ok +
             "[通] 連到網站（HTTP）：http://www.test.domain/ 回應 200（# ms）\n" + works},
        {"a router that ignores pings",
         {.ignore_pings = true},
         {"www.test.domain"},
         0,
         card_ok + router_silent + dns_ok +
             "[通] 連到網站（HTTP）：http://www.test.domain/ 回應 200（# ms）\n" + works},
        {"404 still reachable",
         {.web = "404"},
         {"www.test.domain."},
         0,
         card_ok + router_ok +
             "[通] 網域名稱解析（DNS）：www.test.domain. → 10.20.0.1（由 10.20.0.1 回答，# "
             "ms）\n"
             "[通] 連到網站（HTTP）：http://www.test.domain./ 有回應（狀態 404）\n" +
             works},
        {"port 80 closed",
         {.web = "none"},
         {"www.test.domain"},
         7,
         card_ok + router_ok + dns_ok + unreachable},
        {"an empty label",
         {},
         {"www..test.domain"},
         7,
         card_ok + router_ok +
             "[不通] 網域名稱解析（DNS）：DNS 伺服器 10.20.0.1 沒有回應\n"
             "結果：DNS 伺服器 10.20.0.1 沒有回應：換一個 DNS（例如 8.8.8.8）再試\n"},
        {"the default host",
         {},
         {},
         7,
         card_ok + router_ok +
             "[不通] 網域名稱解析（DNS）：DNS 伺服器有回應，但找不到「example.com」\n"
             "結果：網域名稱查不到：確認網址拼對了\n"},
    };
    EXPECT_EQ(run_cases(cases), "");
}

TEST(ConnTest, NameResolutionFailures) {
    PEER_REQUIREMENTS();
    const std::string not_found =
        "[不通] 網域名稱解析（DNS）：DNS 伺服器有回應，但找不到「missing.test.domain」\n"
        "結果：網域名稱查不到：確認網址拼對了\n";
    const std::vector<PathCase> cases = {
        {"NXDOMAIN, then a silent server",
         {.dns = "10.20.0.1,10.20.0.9", .dns_peer = "silent"},
         {"missing.test.domain"},
         7,
         card_ok + router_ok + not_found},
        {"only IPv6 servers",
         {.dns = "fd00::53,fd00::54"},
         {"www.test.domain"},
         7,
         card_ok + router_ok +
             "[不通] 網域名稱解析（DNS）：DNS 伺服器 fd00::53 沒有回應\n"
             "結果：DNS 伺服器 fd00::53 沒有回應：換一個 DNS（例如 8.8.8.8）再試\n"},
        {"an IPv6 server skipped, a silent one, then the answer",
         {.dns = "fd00::53,10.20.0.9,10.20.0.1", .dns_peer = "silent"},
         {"www.test.domain"},
         0,
         card_ok + router_ok + dns_ok +
             "[通] 連到網站（HTTP）：http://www.test.domain/ 回應 200（# ms）\n" + works},
    };
    EXPECT_EQ(run_cases(cases), "");
}

// The request as it goes over the wire, byte for byte.
TEST(ConnTest, HttpRequestBytes) {
    PEER_REQUIREMENTS();
    auto msg = on_path({.web = "record"}, [](nt::World &w, const ts::TempDir &dir) {
        Errors err;
        auto res = w.net({"test", "www.test.domain"});
        err.check(res.status == 0, "status " + std::to_string(res.status) + ": " + res.out);
        // The placeholder makes a request that was never saved show up as a readable difference
        // rather than as an empty text.
        err.eq(ts::read_file(dir.file("request")).value_or("<none>"),
               "HEAD / HTTP/1.0\r\nHost: www.test.domain\r\nUser-Agent: kavrin-net\r\n"
               "Connection: close\r\n\r\n",
               "request");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A long host is asked for whole, never as a shorter name that a server
// knows.
TEST(ConnTest, LongHostIsAskedForWhole) {
    PEER_REQUIREMENTS();
    // 255 characters: the longest name a server keeps.
    const std::string known = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(51, 'd') + ".test.domain";
    // Three labels of 63 with their dots make 192, the label of 51 brings it to 243, and
    // ".test.domain" adds 12: 255 in all. The rest of the test depends on this exact length.
    ASSERT_EQ(known.size(), 255u);
    const std::string host = known + ".x";
    auto msg = on_path({.more_names = known}, [&](nt::World &w, const ts::TempDir &) {
        Errors err;
        // The name the server knows works, so the failure below is the
        // longer host's own.
        err.check(w.net({"test", known}).status == 0, "the known name");
        auto res = w.net({"test", host});
        err.check(res.status == 7, "status " + std::to_string(res.status));
        // find returning 0 means that the output starts with this text. The check stops at the
        // failed DNS step and leaves the wording after it open.
        err.check(
            without_times(res.out).find(card_ok + router_ok + "[不通] 網域名稱解析（DNS）：") == 0,
            "output: " + res.out);
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Replies that break the rules end as a server that answered without the
// name, never as a crash or a hang.
TEST(ConnTest, HostileDnsReplies) {
    PEER_REQUIREMENTS();
    std::vector<PathCase> cases;
    // The peer is the sole server handed out and dnsmasq is off, so no good answer can hide how
    // the bad one is treated. The mode names are string literals, so the pointer kept in
    // PathCase::what stays valid after the loop.
    for (const char *mode : {"truncated", "count", "label", "loop"})
        cases.push_back({mode,
                         {.dns = "10.20.0.9", .dnsmasq = false, .web = "none", .dns_peer = mode},
                         {"www.test.domain"},
                         7,
                         card_ok + router_ok +
                             "[不通] 網域名稱解析（DNS）：DNS 伺服器有回應，但找不到「www.test."
                             "domain」\n"
                             "結果：網域名稱查不到：確認網址拼對了\n"});
    EXPECT_EQ(run_cases(cases), "");
}

TEST(ConnTest, HostileWebServers) {
    PEER_REQUIREMENTS();
    // In all four cases the port accepts connections, so the verdict depends on what comes back.
    // No reply and binary data count as unreachable, while a usable status is enough for success
    // even if the body never ends or the bytes arrive slowly.
    const std::vector<PathCase> cases = {
        {"silent",
         {.web = "silent"},
         {"www.test.domain"},
         7,
         card_ok + router_ok + dns_ok + unreachable},
        {"binary",
         {.web = "binary"},
         {"www.test.domain"},
         7,
         card_ok + router_ok + dns_ok + unreachable},
        {"endless",
         {.web = "endless"},
         {"www.test.domain"},
         0,
         card_ok + router_ok + dns_ok +
             "[通] 連到網站（HTTP）：http://www.test.domain/ 回應 200（# ms）\n" + works},
        {"trickle",
         {.web = "trickle"},
         {"www.test.domain"},
         0,
         card_ok + router_ok + dns_ok +
             "[通] 連到網站（HTTP）：http://www.test.domain/ 回應 204（# ms）\n" + works},
    };
    EXPECT_EQ(run_cases(cases), "");
}

TEST(ConnTest, JsonReport) {
    PEER_REQUIREMENTS();
    // Ignored pings give the report a failed step beside successful ones, while the overall result
    // stays true.
    auto msg = on_path({.ignore_pings = true}, [](nt::World &w, const ts::TempDir &) {
        auto res = w.net({"test", "--json", "www.test.domain"});
        Errors err;
        err.check(res.status == 0, "status " + std::to_string(res.status));
        ts::RunOptions o;
        // Prints just what is the same in each run: for the time its type, and of each detail the
        // first six characters, such as "eth0：1", which end before any measured value. The overall
        // "ok" is expected as a JSON boolean and that of a step as the number 1 or 0.
        o.args = {"python3", "-c",
                  "import json,sys\nj=json.loads(sys.stdin.read())\n"
                  "print(j['ok'], j['summary'], [(s['name'], s['ok'], type(s['ms']).__name__, "
                  "s['detail'][:6]) for s in j['steps']])"};
        o.stdin_data = res.out;
        auto py = ts::run(o);
        err.eq(py.out,
               "True 網路正常：可以連到網際網路 [('網路卡與 IP 位址', 1, 'int', 'eth0：1'), "
               "('連到路由器（閘道）', 0, 'int', '閘道 10.'), ('網域名稱解析（DNS）', 1, 'int', "
               "'www.te'), ('連到網站（HTTP）', 1, 'int', 'http:/')]\n",
               "JSON fields");
        // The Python check ignores layout and key order; this one pins the start, the steps array
        // as the last member, and the single newline at the end.
        err.check(res.out.starts_with("{\"ok\":true,\"summary\":") && res.out.ends_with("]}\n"),
                  "JSON frame: " + res.out);
        // A detail cut to its size, here inside the closing 」 after a
        // host of 157 characters, is still UTF-8 that a JSON reader takes.
        const std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(17, 'c') + ".test.domain";
        res = w.net({"test", "--json", host});
        err.check(res.status == 7, "long host: status " + std::to_string(res.status));
        // Reads bytes rather than text, so the JSON module decodes the UTF-8 itself, whatever the
        // locale, and half a character would make it fail. Step 2, counted from 0, is the name
        // resolution.
        o.args = {"python3", "-c",
                  "import json,sys\nj=json.loads(sys.stdin.buffer.read())\n"
                  "print(j['steps'][2]['detail'][-4:])"};
        o.stdin_data = res.out;
        // "main" is the end of ".test.domain": the detail stops right after the host, with the
        // partial 」 dropped altogether.
        err.eq(ts::run(o).out, "main\n", "long host: the detail read back");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// The first step alone: the card and its address, without any router.
TEST(ConnTest, CardAndAddress) {
    TS_REQUIRE_ROOT();
    TS_REQUIRE_TOOL("ip");
    struct c {
        const char *what;
        std::string state;
        std::string setup;
        int status;
        std::string out;
    };
    const std::vector<c> cases = {
        {"no card", "", "true", 7,
         "[不通] 網路卡與 IP 位址：這台電腦沒有網路卡\n"
         "結果：沒有網路卡：確認虛擬機器或電腦有接上網路卡\n"},
        {"card down", "", "ip link add peer0 type veth peer name eth0", 7,
         "[不通] 網路卡與 IP 位址：eth0 被關閉了\n結果：網路卡 eth0 是關閉的：到「網路」開啟它\n"},
        {"no carrier", "", "ip link add peer0 type veth peer name eth0 && ip link set eth0 up", 7,
         "[不通] 網路卡與 IP 位址：eth0 沒有連線（網路線沒插好或沒連上基地台）\n"
         "結果：eth0 沒有連線：檢查網路線、交換器或虛擬機器的網路卡「已連接網路線」選項\n"},
        {"no address yet, DHCP", "",
         "ip link add peer0 type veth peer name eth0 && ip link set eth0 up && "
         "ip link set peer0 up",
         7,
         "[不通] 網路卡與 IP 位址：eth0 還沒有 IP 位址（還在向 DHCP 伺服器要位址）\n"
         "結果：沒有 IP 位址：路由器的 DHCP 沒有回應時，改用「手動」設定固定位址\n"},
        {"no address, static", "ipv4=static\n",
         "ip link add peer0 type veth peer name eth0 && ip link set eth0 up && "
         "ip link set peer0 up",
         7,
         "[不通] 網路卡與 IP 位址：eth0 還沒有 IP 位址（尚未設定）\n"
         "結果：沒有 IP 位址：路由器的 DHCP 沒有回應時，改用「手動」設定固定位址\n"},
        {"no gateway", "ipv4=dhcp\n",
         "ip link add peer0 type veth peer name eth0 && ip link set eth0 up && "
         "ip link set peer0 up && ip addr add 10.21.0.2/24 dev eth0",
         7,
         "[通] 網路卡與 IP 位址：eth0：10.21.0.2/24（DHCP）\n"
         "[不通] 連到路由器（閘道）：沒有設定閘道，只能連同一個網段的電腦\n"
         "結果：沒有閘道（路由器）位址：手動設定時要填「閘道」\n"},
        {"no DNS server and no ICMP sockets", "ipv4=dhcp\nauto_dns=\n",
         "ip link add peer0 type veth peer name eth0 && ip link set eth0 up && "
         "ip link set peer0 up && ip addr add 10.21.0.2/24 dev eth0 && "
         "ip route add default via 10.21.0.1 dev eth0",
         7,
         "[通] 網路卡與 IP 位址：eth0：10.21.0.2/24（DHCP）\n"
         "[不通] 連到路由器（閘道）：閘道 10.21.0.1 沒有回應\n"
         "[不通] 網域名稱解析（DNS）：沒有 DNS 伺服器\n"
         "結果：沒有 DNS 伺服器：在「網路」的 DNS 欄位填 8.8.8.8 或路由器的位址\n"},
    };
    Errors err;
    for (const auto &k : cases) {
        auto msg = nt::in_world({.state = k.state}, [&](nt::World &w) {
            if (auto e = nt::sh_ok(k.setup); !e.empty())
                return e;
            Errors in;
            // The output is compared without without_times, since no step that prints a time
            // succeeds in these cases.
            in.run(w.net({"test", "any.test.domain"}), k.status, k.out, "", k.what);
            return in.text;
        });
        err.text += msg;
    }
    EXPECT_EQ(err.text, "");
}

} // namespace
