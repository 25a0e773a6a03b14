// kavrin-net driven for real, as root inside fresh network, mount and UTS
// namespaces: veth pairs with real addresses and routes, the kernel
// stand-in for the system's own control files, /etc overlaid.
#include "kv_net.h"
#include "net_env.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What every test here needs: root for the namespaces, ip to build and
// inspect them, python3 to read JSON.
#define NET_REQUIREMENTS()                                                                         \
    do {                                                                                           \
        TS_REQUIRE_ROOT();                                                                         \
        TS_REQUIRE_TOOL("ip");                                                                     \
        TS_REQUIRE_TOOL("python3");                                                                \
    } while (0)

// The texts users see, written out here rather than taken from the
// program, so that a change to either shows up as a failure.
const std::string usage_text =
    "usage: kavrin-net status [--json] | up IF | down IF | dhcp IF | static IF ADDR/PREFIX "
    "[GATEWAY [DNS...]] |\n"
    "                     set-dns DNS...|auto | set-search DOMAIN...|none | set-hostname NAME | "
    "ipv6 on|off|auto|static IF ADDR/PREFIX [GW] |\n"
    "                     proxy show|off|set HTTP_URL [HTTPS_URL [NO_PROXY]] | get KEY [IF] | "
    "set KEY VALUE... |\n"
    "                     wifi list|connect SSID [PSK|-]|disconnect|forget SSID|status | test "
    "[HOST] [--json] | apply\n"
    "exit: 0 ok, 1 usage, 2 no such interface, 3 need root, 4 invalid value, 5 Wi-Fi "
    "unavailable, 6 refused, 7 test failed\n";

using nt::conf_header;
using nt::Errors;
using nt::file;

// Gives back standard output alone; the exit status is not looked at. Steps whose failure has to
// be noticed go through nt::sh_ok, which returns a text when something went wrong.
std::string out_of(const std::string &script) {
    return ts::sh(script).out;
}

// Runs python3 on a script with arguments; its output is the list of
// differences (empty when everything matched).
std::string python(const std::string &script, const std::vector<std::string> &args) {
    // With -c the script's own arguments begin at sys.argv[1], which is where compare_py looks for
    // its four file names.
    ts::RunOptions o;
    o.args = {"python3", "-c", script};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = ts::run(o);
    // A crash of the interpreter becomes ordinary text, so it can never equal the expected output
    // and shows up in the failure with Python's own traceback.
    return r.status == 0 ? r.out : "python failed: " + r.out + r.err;
}

// Compares our JSON report with `ip -j addr`, `ip -j route` and
// `ip -6 -j route` taken in the same namespace.
const char *compare_py = R"PY(
import json, sys
ours = json.loads(open(sys.argv[1]).read())
links = json.loads(open(sys.argv[2]).read())[:8]
r4 = json.loads(open(sys.argv[3]).read())
r6 = json.loads(open(sys.argv[4]).read())
errs = []
def check(ok, what):
    if not ok: errs.append(what)
check(ours["ok"] is True, "ok")
check([i["name"] for i in ours["interfaces"]] == [l["ifname"] for l in links], "names/order")
for o, l in zip(ours["interfaces"], links):
    n = l["ifname"]
    loop = l.get("link_type") == "loopback"
    check((o["type"] == "loopback") == loop, n + " type")
    check(o["mac"] == ("" if loop else l["address"]), n + " mac")
    check(o["admin_up"] == ("UP" in l["flags"]), n + " admin_up")
    check(o["link"] == ("up" if "LOWER_UP" in l["flags"] else "down"), n + " link")
    v4 = [a for a in l.get("addr_info", []) if a["family"] == "inet"]
    v6 = [a for a in l.get("addr_info", []) if a["family"] == "inet6"]
    if v4:
        check(o["ipv4"] is not None and o["ipv4"]["address"] == v4[0]["local"]
              and o["ipv4"]["prefix"] == v4[0]["prefixlen"], n + " ipv4 %r" % (o["ipv4"],))
    else:
        check(o["ipv4"] is None, n + " ipv4 null")
    check(o["ipv6"] == ["%s/%d" % (a["local"], a["prefixlen"]) for a in v6][:4],
          n + " ipv6 %r" % (o["ipv6"],))
    gw4 = [r["gateway"] for r in r4 if r["dst"] == "default" and r.get("dev") == n and "gateway" in r]
    check(o["gateway"] == (gw4[-1] if gw4 else ""), n + " gateway %r" % o["gateway"])
    gw6 = [r["gateway"] for r in r6 if r["dst"] == "default" and r.get("dev") == n and "gateway" in r]
    check(o["gateway6"] == (gw6[-1] if gw6 else ""), n + " gateway6 %r" % o["gateway6"])
print("\n".join(errs))
)PY";

// Prints the value the way Python writes it, so expected strings use True, single quotes and a
// final newline, not JSON spelling.
const char *fields_py = R"PY(
import json, sys
j = json.loads(sys.stdin.read())
print(eval(sys.argv[1]))
)PY";

// One expression evaluated over a JSON document (j).
std::string json_eval(const std::string &json, const std::string &expr) {
    ts::RunOptions o;
    o.args = {"python3", "-c", fields_py, expr};
    // The document goes in through standard input, which leaves the argument list to the
    // expression.
    o.stdin_data = json;
    auto r = ts::run(o);
    return r.status == 0 ? r.out : "python failed: " + r.err;
}

// Builds the usual two cards and returns an empty string on success or the first error text. eth0
// ends up with carrier and addresses; wlan0 stays down, which the text report is later expected to
// say.
std::string standard_links() {
    for (auto [a, b] : {std::pair{"eth0", "peer0"}, {"wlan0", "peer1"}})
        if (auto e = nt::make_veth(a, b); !e.empty())
            return e;
    // The MAC is fixed so that reports can be compared with literal text. A veth end has carrier
    // only when its partner is up too, hence peer0. nodad skips duplicate address detection, which
    // would otherwise leave the IPv6 address tentative for a moment.
    return nt::sh_ok("ip link set eth0 address 02:00:00:00:00:01 && ip link set eth0 up && "
                     "ip link set peer0 up && ip addr add 10.1.0.5/24 dev eth0 && "
                     "ip -6 addr add fd00:1::5/64 dev eth0 nodad");
}

// Compares one network state seen in several ways: the JSON against ip's own JSON, then against
// literal values for what ip does not know, then the text report, then single keys through get.
TEST(NetStatus, ReportsMatchTheKernel) {
    NET_REQUIREMENTS();
    // The state feeds five automatic DNS servers where the report is expected to keep four. The
    // wlan0 section has a bare line instead of keys, to see what is shown as the model in that
    // case. The lambda returns the collected complaints, so an empty string at the end means
    // success.
    auto msg = nt::in_world(
        {.state = "wifi=wlan0\nipv4=static\ndhcp_server=10.1.0.1\n"
                  "lease_secs=600\nlease_age=42\n"
                  "auto_dns=192.0.2.1,192.0.2.2,192.0.2.3,192.0.2.4,"
                  "192.0.2.5\n",
         .nic_info = "[eth0]\nvendor: Acme\ndriver: acme\nmodel: Acme "
                     "Gigabit\n[wlan0]\nradio chip without keys\n"},
        [](nt::World &w) {
            if (auto e = standard_links(); !e.empty())
                return e;
            // A second IPv4 address, five IPv6 addresses on one card and a ninth
            // interface: all beyond what the snapshot keeps.
            std::string setup =
                "hostname statusbox && ip addr add 10.1.0.6/24 dev eth0 && "
                "ip route add default via 10.1.0.1 && ip -6 route add default via fd00:1::1 && "
                "for i in 1 2 3 4 5; do ip -6 addr add fd00:2::$i/64 dev peer0 nodad; done && "
                "ip link add a2 type veth peer name b2 && ip link add a3 type veth peer name b3";
            // Nine interfaces exist after this: lo, the two standard pairs and two more. The
            // kernel registers the peer of a veth pair first, so b3 comes eighth and a3 ninth,
            // which is why a3 is the name looked for as missing further down.
            if (auto e = nt::sh_ok(setup); !e.empty())
                return e;
            if (!w.ctl("search a.example b.example"))
                return std::string("search control failed");
            Errors err;
            ts::TempDir t;
            // Nothing may change the network between this report and the ip dumps below, since
            // they are compared field by field.
            auto json = w.net({"status", "--json"});
            err.check(json.status == 0 && json.err.empty(), "status --json: " + json.err);
            ts::write_file(t.file("ours"), json.out);
            ts::write_file(t.file("addr"), out_of("ip -j addr show"));
            ts::write_file(t.file("r4"), out_of("ip -j route show"));
            ts::write_file(t.file("r6"), out_of("ip -6 -j route show"));
            // compare_py joins its complaints and prints them, so no complaints leaves just the
            // newline that print adds.
            err.eq(python(compare_py, {t.file("ours"), t.file("addr"), t.file("r4"), t.file("r6")}),
                   "\n", "JSON against ip");
            // Index 2 is peer0, which was given five addresses on top of any link-local one; the
            // report stops at four. The DNS list is cut from five to four in the same way.
            err.eq(json_eval(json.out, "[len(j['interfaces']), len(j['interfaces'][2]['ipv6']), "
                                       "j['hostname'], j['dns'], j['dns_mode'], j['search'], "
                                       "j['dhcp'], j['ipv6_mode']]"),
                   "[8, 4, 'statusbox', ['192.0.2.1', '192.0.2.2', '192.0.2.3', '192.0.2.4'], "
                   "'auto', 'a.example b.example', {'server': '10.1.0.1', 'lease_secs': 600, "
                   "'lease_age': 42}, 'auto']\n",
                   "JSON globals");
            // The slice skips lo and takes the next three. wlan0 is not managed even though it is
            // the Wi-Fi card, because eth0 comes first. The driver field carries the model line
            // when there is one, and the bare text of the section otherwise.
            err.eq(json_eval(json.out,
                             "[(i['name'], i['type'], i['managed'], i['mode'], i['driver']) "
                             "for i in j['interfaces'][1:4]]"),
                   "[('eth0', 'ethernet', True, 'static', 'Acme Gigabit'), ('peer0', 'ethernet', "
                   "False, 'none', ''), ('wlan0', 'wifi', False, 'none', 'radio chip without "
                   "keys')]\n",
                   "JSON interfaces");
            // The first newline found must also be the last byte, which rules out any line break
            // inside the document.
            err.check(json.out.ends_with("]}\n") && json.out.find('\n') == json.out.size() - 1,
                      "JSON is one line");

            // An unknown word after status is ignored and the text report is printed, in contrast
            // to an extra word after --json, which UsageErrors expects to be refused.
            auto text = w.net({"status", "anything"});
            err.check(text.status == 0, "status text exit");
            // Each fragment may appear anywhere in the output; a leading newline pins it to the
            // start of a line, and several lines in one fragment fix their order as well.
            for (const std::string line :
                 {"主機名稱：statusbox\n", "\nlo  （迴圈介面）\n  IPv4：127.0.0.1/8\n",
                  "\neth0  （有線網路，使用中）\n  狀態：已開啟、已連線\n  MAC：02:00:00:00:00:01\n"
                  "  型號：Acme Gigabit\n  IPv4：10.1.0.5/24（遮罩 255.255.255.0，手動）\n"
                  "  閘道：10.1.0.1\n  IPv6：fd00:1::5/64\n",
                  "\nwlan0  （Wi-Fi）\n  狀態：已關閉、沒有連線\n",
                  "  型號：radio chip without keys\n",
                  "  （核心的網路堆疊目前只使用第一張實體網路卡；這張只能開關）\n",
                  "\nDNS（自動）：192.0.2.1, 192.0.2.2, 192.0.2.3, 192.0.2.4\n"
                  "搜尋網域：a.example b.example\nIPv6：自動\n代理伺服器：沒有使用\n"
                  "DHCP：伺服器 10.1.0.1，租約 600 秒，取得於 42 秒前\n"})
                err.check(text.out.find(line) != std::string::npos, "text lacks: " + line);
            err.check(text.out.find("10.1.0.6") == std::string::npos, "second IPv4 shown");
            // The newline and the two spaces match the heading format of an interface, so a
            // mention of a3 elsewhere would not count.
            err.check(text.out.find("\na3  ") == std::string::npos, "ninth interface shown");

            err.run(w.net({"get", "address", "eth0"}), 0, "10.1.0.5/24\n", "", "get address");
            err.run(w.net({"get", "gateway", "eth0"}), 0, "10.1.0.1\n", "", "get gateway");
            err.run(w.net({"get", "mac", "eth0"}), 0, "02:00:00:00:00:01\n", "", "get mac");
            err.run(w.net({"get", "ipv4", "eth0"}), 0, "static\n", "", "get ipv4");
            // A card without an address is not an error: exit 0 and not even an empty line, unlike
            // an empty search list, which prints a newline.
            err.run(w.net({"get", "address", "peer1"}), 0, "", "", "get address without one");
            err.run(w.net({"get", "hostname"}), 0, "statusbox\n", "", "get hostname");
            // hostname does not depend on a card, so the name is accepted and has no influence. It
            // must still exist, as the next call shows with exit 2.
            err.run(w.net({"get", "hostname", "eth0"}), 0, "statusbox\n", "",
                    "get hostname with an interface");
            err.run(w.net({"get", "dns", "nope0"}), 2, "", "kavrin-net: 找不到這張網路卡：nope0\n",
                    "get dns with a missing interface");
            err.run(w.net({"get", "search"}), 0, "a.example b.example\n", "", "get search");
            err.run(w.net({"get", "ipv6"}), 0, "auto\n", "", "get ipv6");
            err.run(w.net({"get", "proxy"}), 0, "off\n", "", "get proxy");
            err.run(w.net({"get", "dns"}), 0, "192.0.2.1\n192.0.2.2\n192.0.2.3\n192.0.2.4\n", "",
                    "get dns");
            err.run(w.net({"get", "address", "nope0"}), 2, "",
                    "kavrin-net: 找不到這張網路卡：nope0\n", "get on a missing interface");
            // Empty when every check held; each failed check has added its label and values.
            return err.text;
        });
    EXPECT_EQ(msg, "");
}

// Covers two choices the program makes by itself: which mode to report for the managed card when
// the kernel's mode and the card's address disagree, and where to look for DNS servers when the
// kernel offers no resolver list.
TEST(NetStatus, ManagedCardModeAndResolverFallback) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card({.state = "no_resolv=1\n"}, [](nt::World &w) {
        // Lands in the overlaid /etc, so the machine running the test keeps its own resolver file.
        ts::write_file("/etc/resolv.conf", "search never.example\nnameserver 192.0.2.99\n");
        Errors err;
        // The kernel's ipv4 mode, and whether the card has an address.
        struct mode_case {
            const char *ipv4;
            bool address;
            const char *mode;
        };
        // Just one combination is reinterpreted: mode "none" without an address is reported as
        // "dhcp". With an address the same "none" is reported as it stands, while "static" and
        // "dhcp" are passed through either way.
        for (auto c : {mode_case{"none", false, "dhcp"},
                       {"static", false, "static"},
                       {"dhcp", false, "dhcp"},
                       {"none", true, "none"},
                       {"dhcp", true, "dhcp"},
                       {"static", true, "static"}}) {
            w.ctl(std::string("set ipv4 ") + c.ipv4);
            // replace works whether or not the address is already there and flush works on an
            // empty card, so the rows do not depend on what the one before left behind.
            nt::sh_ok(c.address ? "ip addr replace 10.2.0.2/24 dev eth0"
                                : "ip addr flush dev eth0");
            err.run(w.net({"get", "ipv4", "eth0"}), 0, std::string(c.mode) + "\n", "",
                    std::string("mode for ") + c.ipv4 + (c.address ? " with" : " without") +
                        " an address");
        }
        err.run(w.net({"get", "dns"}), 0, "192.0.2.99\n", "", "DNS from /etc/resolv.conf");
        // The file written above does have a search line; a blank answer proves that the fallback
        // covers the DNS servers alone.
        err.run(w.net({"get", "search"}), 0, "\n", "", "search never from /etc/resolv.conf");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetStatus, SummaryForThePanel) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world([](nt::World &w) {
        setenv("KAVRIN_NETCTL_PROC", w.proc().c_str(), 1);
        setenv("KAVRIN_NETCTL_DIR", w.conf_dir().c_str(), 1);
        Errors err;
        char buf[128];
        // Brackets mark each piece that went through translation; the address and the separators
        // appear without them and so are seen to bypass it. The result lives in one static string,
        // so a pointer is good only until the next call.
        auto tr = [](const char *s) -> const char * {
            static std::string out;
            out = std::string("[") + s + "]";
            return out.c_str();
        };
        struct sum_case {
            const char *setup;
            int code;
            const char *text;
        };
        // The rows build on one another: a pair is created, one end raised, then the other, then
        // an address added. Reordering them or dropping one changes what later rows see. Carrier
        // arrives with peer0, and the code becomes 1 there, even before there is an address.
        const sum_case cases[] = {
            {"true", 0, "[沒有網路卡]"},
            {"ip link add peer0 type veth peer name eth0", 0, "[有線網路]・[已關閉]"},
            {"ip link set eth0 up", 0, "[有線網路]・[沒有連線]"},
            {"ip link set peer0 up", 1, "[有線網路]・[已連線，取得 IP 位址中…]"},
            {"ip addr add 10.3.0.2/24 dev eth0", 1, "[有線網路]・[已連線]・10.3.0.2"},
        };
        // A failed setup step ends the test at once, since the remaining rows would be judged
        // against a state that was never reached.
        for (const auto &c : cases) {
            if (auto e = nt::sh_ok(c.setup); !e.empty())
                return e;
            int code = kv_net_summary_tr(buf, tr);
            err.eq(std::to_string(code) + " " + buf, std::to_string(c.code) + " " + c.text,
                   c.setup);
        }
        // The card keeps its link and address and merely becomes the wireless one, which moves the
        // code from 1 to 2. The call without a translator must give the plain Chinese text.
        w.ctl("set wifi eth0");
        int code = kv_net_summary(buf);
        err.eq(std::to_string(code) + " " + buf, "2 Wi-Fi・已連線・10.3.0.2", "Wi-Fi card");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetCli, UsageErrors) {
    NET_REQUIREMENTS();
    // A real eth0 is present, so rows such as "up eth0 extra" are turned down for the number of
    // words and not for a missing card.
    auto msg = nt::in_world_with_card([](nt::World &w) {
        Errors err;
        // Mostly one word too few or too many for each command, plus unknown subcommands. --search
        // takes exactly one argument, so both the bare option and the option with two words are
        // here. "get address" fails because that key needs an interface.
        const std::vector<std::vector<std::string>> cases = {
            {},
            {"bogus"},
            {"wifi"},
            {"wifi", "bogus"},
            {"wifi", "status", "extra"},
            {"wifi", "list", "extra"},
            {"wifi", "connect"},
            {"wifi", "connect", "a", "b", "c"},
            {"wifi", "disconnect", "extra"},
            {"wifi", "forget"},
            {"wifi", "forget", "a", "b"},
            {"status", "--json", "extra"},
            {"up"},
            {"up", "eth0", "extra"},
            {"down"},
            {"dhcp"},
            {"static", "eth0"},
            {"set-dns"},
            {"set-dns", "--search", "x"},
            {"set-dns", "1.1.1.1", "--search"},
            {"set-dns", "1.1.1.1", "--search", "a", "b"},
            {"set-search"},
            {"set-hostname"},
            {"set-hostname", "a", "b"},
            {"ipv6"},
            {"ipv6", "maybe"},
            {"ipv6", "static", "eth0"},
            {"proxy"},
            {"proxy", "set"},
            {"proxy", "bogus"},
            {"get"},
            {"get", "bogus"},
            {"get", "address"},
            {"get", "bogus", "eth0"},
            {"set", "bogus", "x"},
            {"set", "dns"},
        };
        for (const auto &args : cases) {
            std::string what = "usage:";
            for (const auto &a : args)
                what += " " + a;
            // The full usage text belongs on standard error with exit 1; standard output stays
            // empty so that a script reading it gets nothing by mistake.
            err.run(w.net(args), 1, "", usage_text, what);
        }
        // Checked once after all rows: the command log accumulates, so a single stray command from
        // any row would still be there.
        err.check(w.commands().empty(), "usage errors sent commands: " + w.commands());
        err.check(!ts::read_file(w.conf_file()), "usage errors wrote settings");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Every refusal of a typed value, and the order of the checks: a value is
// judged before the interface, the interface before the user, so an
// unprivileged user gets 3 only for a change that would otherwise be made.
TEST(NetCli, RefusalsAndCheckOrder) {
    NET_REQUIREMENTS();
    // Most rows run the program without root rights, and a missing tool should skip the test
    // rather than fail it.
    TS_REQUIRE_TOOL("setpriv");
    auto msg = nt::in_world_with_card([](nt::World &w) {
        // Ends in a full-width colon because the validator's own sentence follows it. The variant
        // without a colon, below, is for refusals that have no further explanation.
        const std::string bad = "kavrin-net: 設定值不正確：";
        const std::string no_if = "kavrin-net: 找不到這張網路卡\n";
        const std::string invalid = "kavrin-net: 設定值不正確\n";
        const std::string root = "kavrin-net: 需要系統管理員權限\n";
        struct refusal {
            std::vector<std::string> args;
            int status;
            std::string err;
            bool as_nobody;
        };
        const std::vector<refusal> cases = {
            {{"static", "nope0", "10.0.0.0/24"},
             4,
             bad + "這個位址是整個網段的「網路位址」，請換一個（例如最後一段不要是 0）\n",
             true},
            {{"static", "nope0", "10.0.0.2/24", "10.0.1.1"},
             4,
             bad + "閘道 10.0.1.1 "
                   "不在這個網段裡（10.0.0.2/24）：電腦找不到路由器，會完全連不上網路\n",
             true},
            {{"static", "nope0", "10.0.0.2/24"}, 2, no_if, true},
            {{"static", "lo", "10.0.0.2/24"}, 4, invalid, true},
            {{"static", "peer0", "10.0.0.2/24"}, 4, invalid, true},
            {{"static", "eth0", "10.0.0.2/24"}, 3, root, true},
            {{"up", "nope0"}, 2, no_if, true},
            {{"up", "lo"}, 4, invalid, true},
            {{"down", "eth0"}, 3, root, true},
            {{"up", "peer0"}, 3, root, true},
            {{"dhcp", "nope0"}, 2, no_if, true},
            {{"dhcp", "peer0"}, 4, invalid, true},
            {{"dhcp", "eth0"}, 3, root, true},
            {{"set-dns", "1.1.1.1", "1.1.1.1"}, 4, bad + "DNS 伺服器「1.1.1.1」重複了\n", true},
            {{"set-dns", "a", "b", "c", "d"}, 4, bad + "最多只能設定 3 個 DNS 伺服器\n", true},
            {{"set-dns", "auto", "--search", "bad_x"},
             4,
             bad + "搜尋網域「bad_x」只能用英文字母、數字、連字號與句點\n",
             true},
            {{"set-dns", "auto"}, 3, root, true},
            {{"set-search", "a", "b", "c", "d"}, 4, bad + "搜尋網域最多 3 個\n", true},
            {{"set-search", "-x"}, 4, bad + "搜尋網域「-x」不正確\n", true},
            // Too long to be joined: refused, never saved as an empty list.
            {{"set-search", std::string(170, 'a')},
             4,
             bad + "搜尋網域「" + std::string(159, 'a') + "」不正確\n",
             true},
            {{"set-search", "none"}, 3, root, true},
            {{"set-hostname", "my_pc"},
             4,
             bad + "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文\n",
             true},
            {{"set-hostname", "-pc"}, 4, bad + "電腦名稱不能以連字號（-）開頭或結尾\n", true},
            {{"set-hostname", "pc"}, 3, root, true},
            {{"ipv6", "static", "nope0", "fd00::5"},
             4,
             bad + "請輸入 IPv6 位址與前置長度，例如 fd00::5/64\n",
             true},
            {{"ipv6", "static", "nope0", "fd00::5/64"}, 2, no_if, true},
            {{"ipv6", "static", "lo", "fd00::5/64"}, 4, invalid, true},
            {{"ipv6", "static", "eth0", "fd00::5/64", "ff02::1"},
             4,
             bad + "IPv6 閘道不能是未指定或多點傳播位址\n",
             true},
            {{"ipv6", "static", "eth0", "fd00::5/64"}, 3, root, true},
            {{"ipv6", "off"}, 3, root, true},
            {{"proxy", "set", "http://u@p:1"},
             4,
             bad + "網址裡不能放帳號與密碼（設定檔所有人都讀得到）；需要驗證的代理伺服器請改用本機"
                   "轉接\n",
             true},
            {{"proxy", "set", "http://p:99999"},
             4,
             bad + "代理伺服器的埠號要是 1 到 65535（例如 3128）\n",
             true},
            {{"proxy", "set", "http://p:1", "", "a b"},
             4,
             bad + "「不使用代理」的清單只能寫主機名稱或網域，用逗號分開，例如 "
                   "localhost,127.0.0.1,.example.com\n",
             true},
            {{"proxy", "set", "http://p:1"}, 3, root, true},
            {{"proxy", "off"}, 3, root, true},
            {{"set", "hostname", "a_b"},
             4,
             bad + "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文\n",
             true},
            {{"set", "proxy", "ftp://x"},
             4,
             bad + "代理伺服器網址要寫成 http://主機:埠號，例如 "
                   "http://proxy.example.com:3128（只支援 http://）\n",
             true},
            // As root, the interface checks still come first.
            {{"static", "lo", "10.0.0.2/24"}, 4, invalid, false},
            {{"down", "nope0"}, 2, no_if, false},
            {{"ipv6", "static", "peer0", "fd00::5/64"}, 4, invalid, false},
        };
        Errors err;
        for (const auto &c : cases) {
            std::string what = c.as_nobody ? "nobody:" : "root:";
            for (const auto &a : c.args)
                what += " " + a;
            // Standard output must be empty in every refusal; the reason goes to standard error
            // alone.
            err.run(w.net(c.args, c.as_nobody), c.status, "", c.err, what);
        }
        // Reading needs no privileges: the same user who was refused every change above gets the
        // mode and the whole JSON report.
        err.run(w.net({"get", "ipv4", "eth0"}, true), 0, "dhcp\n", "", "nobody reads the state");
        err.check(w.net({"status", "--json"}, true).out.starts_with("{\"ok\":true,"),
                  "nobody gets the JSON report");
        // Looked at after the last row, so these three checks cover all refusals together: no
        // command sent, no settings file and no shell file created.
        err.check(w.commands().empty(), "refusals sent commands: " + w.commands());
        err.check(!ts::read_file(w.conf_file()), "refusals wrote settings");
        err.check(!ts::read_file("/etc/profile.d/kavrin-proxy.sh"), "refusals wrote proxy files");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetConfig, StaticDhcpUpDown) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card([](nt::World &w) {
        // The other end of the pair has to be up before eth0 can have carrier.
        nt::sh_ok("ip link set peer0 up");
        Errors err;
        err.run(
            w.net({"static", "eth0", "10.4.0.5/255.255.255.0", "10.4.0.1", "9.9.9.9", "1.1.1.1"}),
            0, "", "", "static with netmask");
        // The fourth field of ip's one-line format is address/prefix, so the netmask typed above
        // has to come back from the kernel as /24.
        err.eq(out_of("ip -o -4 addr show dev eth0 | awk '{print $4}'"), "10.4.0.5/24\n",
               "address set");
        err.eq(out_of("ip route show default"), "default via 10.4.0.1 dev eth0 \n",
               "default route");
        // Matches the administrative flag in the list between angle brackets. The comma matters:
        // without it, LOWER_UP would match as well and report carrier instead.
        err.check(out_of("ip -o link show eth0").find(",UP") != std::string::npos,
                  "card brought up");
        // The netmask is normalised before saving, so the file holds /24 whichever form was typed,
        // and the DNS servers keep the order in which they were given.
        err.eq(file(w.conf_file()),
               conf_header + "eth0.mode=static\neth0.addr=10.4.0.5/24\n"
                             "eth0.gw=10.4.0.1\ndns=9.9.9.9,1.1.1.1\n",
               "static saved");
        // Address and route go directly to the kernel's network stack; the control file sees
        // nothing but the DNS line. The log is never cleared, so later comparisons repeat this
        // entry.
        err.eq(w.commands(), "dns 9.9.9.9 1.1.1.1\n", "kernel told the DNS servers");

        // "-" means no gateway; the old default route goes away.
        err.run(w.net({"static", "eth0", "10.4.0.6/24", "-", "8.8.8.8"}), 0, "", "",
                "static without gateway");
        err.eq(out_of("ip route show default"), "", "no default route");
        // Exactly one address may remain. Had the new one been added beside the old, two lines
        // would come back here.
        err.eq(out_of("ip -o -4 addr show dev eth0 | awk '{print $4}'"), "10.4.0.6/24\n",
               "address replaced");
        err.eq(file(w.conf_file()),
               conf_header + "eth0.mode=static\neth0.addr=10.4.0.6/24\n"
                             "dns=8.8.8.8\n",
               "gateway removed");

        err.run(w.net({"down", "eth0"}), 0, "", "", "down");
        err.check(out_of("ip -o link show eth0").find(",UP") == std::string::npos, "card down");
        // Being down is remembered as its own key beside the static settings, so the card can be
        // raised again without losing its address configuration.
        err.eq(file(w.conf_file()),
               conf_header + "eth0.mode=static\neth0.addr=10.4.0.6/24\n"
                             "dns=8.8.8.8\neth0.up=0\n",
               "down saved");
        err.run(w.net({"up", "eth0"}), 0, "", "", "up");
        err.check(out_of("ip -o link show eth0").find(",UP") != std::string::npos, "card up");
        // peer0 cannot be given an address by this program, but its state is switched and saved
        // all the same; peer0.up=0 is expected in the file two steps further on.
        err.run(w.net({"down", "peer0"}), 0, "", "", "an unmanaged card can be switched");

        err.run(w.net({"dhcp", "eth0"}), 0, "", "", "dhcp");
        // DHCP is the default, so it is saved as the absence of the card's mode and address keys
        // rather than as a value of its own.
        err.eq(file(w.conf_file()), conf_header + "dns=8.8.8.8\npeer0.up=0\n",
               "dhcp forgets the static address, DNS stays");
        err.run(w.net({"get", "ipv4", "eth0"}), 0, "dhcp\n", "", "kernel in DHCP mode");
        err.check(w.net({"status"})
                      .out.ends_with("DHCP：伺服器 192.0.2.1，租約 3600 秒，取得於 0 秒前\n"),
                  "lease in the report");
        // The complete history in order. Raising and lowering cards left no entry, so those
        // changes do not pass through the control file.
        err.eq(w.commands(), "dns 9.9.9.9 1.1.1.1\ndns 8.8.8.8\ndhcp\n", "commands");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// A change the system refuses leaves the settings file byte for byte as it
// was, and the kernel's errors map to their codes.
TEST(NetConfig, RefusedChangesKeepTheSettings) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card([](nt::World &w) {
        // The hand-written comment, the junk line and the missing final newline are there to
        // expose a rewrite: writing the file again would add the standard header and a newline
        // even if the values stayed equal.
        const std::string saved = "# hand-written\neth0.mode=static\neth0.addr=10.5.0.2/24\n"
                                  "search=old.example\njunk\ndns=1.1.1.1";
        ts::write_file(w.conf_file(), saved);
        Errors err;
        struct refused {
            const char *fail; // prefix and errno for the stand-in
            std::vector<std::string> args;
            int status;
            std::string err;
        };
        // The numbers are Linux errno values. EPERM (1) and EACCES (13) become exit 3, EINVAL (22)
        // becomes 4, and EIO (5) and EBUSY (16) become the general refusal 6. In the last row DNS
        // is refused first, so the search list must not be saved either.
        const std::vector<refused> cases = {
            {"dns 5", {"static", "eth0", "10.5.0.3/24"}, 6, "kavrin-net: 系統拒絕了這個變更\n"},
            {"dns 22", {"set-dns", "8.8.8.8"}, 4, "kavrin-net: 設定值不正確\n"},
            {"dns 1", {"set-dns", "auto"}, 3, "kavrin-net: 需要系統管理員權限\n"},
            {"search 13", {"set-search", "new.example"}, 3, "kavrin-net: 需要系統管理員權限\n"},
            {"dhcp 16", {"dhcp", "eth0"}, 6, "kavrin-net: 系統拒絕了這個變更\n"},
            {"ipv6 5", {"ipv6", "off"}, 6, "kavrin-net: 系統拒絕了這個變更\n"},
            {"dns 5",
             {"set-dns", "8.8.8.8", "--search", "x.example"},
             6,
             "kavrin-net: 系統拒絕了這個變更\n"},
        };
        for (const auto &c : cases) {
            w.ctl(std::string("fail ") + c.fail);
            std::string what = std::string("fail ") + c.fail + ":";
            for (const auto &a : c.args)
                what += " " + a;
            err.run(w.net(c.args), c.status, "", c.err, what);
            // Run after every row, so the one that broke the file is named in the failure.
            err.eq(file(w.conf_file()), saved, what + " kept the settings");
        }
        // The address of a refused static change is never set either.
        err.eq(out_of("ip -o -4 addr show dev eth0"), "", "no address set");
        // Lifts the DNS failure, so that in the next step the DNS half can succeed and the search
        // half alone is refused.
        w.ctl("fail none");
        // A search refused after the DNS change went through: DNS is saved,
        // the search list is not.
        w.ctl("fail search 5");
        err.run(w.net({"set-dns", "8.8.8.8", "--search", "x.example"}), 6, "",
                "kavrin-net: 系統拒絕了這個變更\n", "search refused after DNS");
        // A partial success is saved as far as it got, because DNS is already in force in the
        // kernel. The rewrite puts the standard header in place of the hand-written comment, but
        // the junk line survives.
        err.eq(file(w.conf_file()),
               conf_header + "eth0.mode=static\neth0.addr=10.5.0.2/24\n"
                             "search=old.example\njunk\ndns=8.8.8.8\n",
               "DNS saved, search kept");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetConfig, DnsAndSearch) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card([](nt::World &w) {
        Errors err;
        // The search list is a single argument in which commas and spaces may be mixed; it is sent
        // and saved with single spaces. DNS servers are saved with commas but sent with spaces.
        err.run(w.net({"set-dns", "1.1.1.1", "8.8.4.4", "--search", "a.example,b.example c.org"}),
                0, "", "", "set-dns with search");
        err.run(w.net({"get", "dns"}), 0, "1.1.1.1\n8.8.4.4\n", "", "DNS in force");
        err.run(w.net({"get", "search"}), 0, "a.example b.example c.org\n", "", "search in force");
        err.eq(file(w.conf_file()),
               conf_header + "dns=1.1.1.1,8.8.4.4\nsearch=a.example b.example c.org\n", "saved");
        err.check(w.net({"status"}).out.find("\nDNS（手動）：1.1.1.1, 8.8.4.4\n") !=
                      std::string::npos,
                  "manual DNS in the report");
        err.run(w.net({"set", "dns", "9.9.9.9", "149.112.112.112"}), 0, "", "", "set dns");
        // "none" clears the list only when it stands alone; among real names it is dropped and the
        // others are kept.
        err.run(w.net({"set-search", "x.example", "none", "y.example"}), 0, "", "",
                "set-search skips none");
        err.eq(file(w.conf_file()),
               conf_header + "dns=9.9.9.9,149.112.112.112\nsearch=x.example y.example\n",
               "rewritten");
        // Automatic DNS and no search list are the defaults, so both keys disappear. With nothing
        // left to store, the file itself is deleted rather than left with a bare header.
        err.run(w.net({"set-dns", "auto", "--search", "none"}), 0, "", "", "back to automatic");
        err.check(!ts::read_file(w.conf_file()), "no settings left");
        // One line per change, with "auto" and "none" sent as words: the kernel has to be told
        // about a return to the default even though the file then holds nothing.
        err.eq(w.commands(),
               "dns 1.1.1.1 8.8.4.4\nsearch a.example b.example c.org\n"
               "dns 9.9.9.9 149.112.112.112\nsearch x.example y.example\ndns auto\nsearch none\n",
               "commands");
        // The cleared list still prints its line, so the output is a single newline.
        err.run(w.net({"get", "search"}), 0, "\n", "", "search cleared");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetConfig, Ipv6Modes) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_live_card([](nt::World &w) {
        Errors err;
        // Written with a superfluous ":0" before the double colon, so that the address typed
        // differs from its canonical form fd00:0:0:7::5 expected in the kernel and in the file.
        err.run(w.net({"ipv6", "static", "eth0", "fd00:0:0:7:0::5/64", "fd00:0:0:7::1"}), 0, "", "",
                "static IPv6");
        err.check(out_of("ip -6 -o addr show dev eth0").find("fd00:0:0:7::5/64") !=
                      std::string::npos,
                  "IPv6 address added");
        err.check(out_of("ip -6 route show default").find("via fd00:0:0:7::1 dev eth0") !=
                      std::string::npos,
                  "IPv6 default route added");
        // ipv6.if records the card, which a later apply needs: the address does not say where it
        // belongs, and a link-local gateway has meaning only together with a card.
        err.eq(file(w.conf_file()),
               conf_header + "ipv6.addr=fd00:0:0:7::5/64\nipv6.gw=fd00:0:0:7::1\nipv6.if=eth0\n",
               "canonical forms saved");
        auto json = w.net({"status", "--json"});
        // Index 1 is eth0, straight after lo.
        err.eq(json_eval(json.out, "[j['ipv6'], j['ipv6_mode'], j['interfaces'][1]['gateway6']]"),
               "[True, 'static', 'fd00:0:0:7::1']\n", "JSON");
        err.check(
            w.net({"status"}).out.find("\nIPv6：手動（fd00:0:0:7::5/64，閘道 fd00:0:0:7::1）\n") !=
                std::string::npos,
            "text report");

        // A link-local router address is reached only through the card.
        err.run(w.net({"ipv6", "static", "eth0", "fd00:0:0:7::5/64", "fe80::1"}), 0, "", "",
                "static IPv6 with a link-local gateway");
        // The grep keeps just the router and the card and drops attributes such as the metric. A
        // single line of output also shows that the earlier default route is gone.
        err.eq(out_of("ip -6 route show default | grep -o 'via [^ ]* dev [^ ]*'"),
               "via fe80::1 dev eth0\n", "link-local default route replaces the old one");

        // Turning IPv6 off has to undo the static setup as well: its address, its route and its
        // three keys, as the checks below confirm one by one.
        err.run(w.net({"ipv6", "off"}), 0, "", "", "ipv6 off");
        err.check(out_of("ip -6 -o addr show dev eth0").find("fd00:0:0:7::5") == std::string::npos,
                  "static address removed");
        err.eq(out_of("ip -6 route show default"), "", "static route removed");
        err.eq(file(w.conf_file()), conf_header + "ipv6=off\n", "off saved, static forgotten");
        err.run(w.net({"get", "ipv6"}), 0, "off\n", "", "mode off");
        err.check(w.net({"status"}).out.find("\nIPv6：已關閉\n") != std::string::npos,
                  "report off");
        err.run(w.net({"ipv6", "auto"}), 0, "", "", "ipv6 auto");
        // "ipv6=off" was the last key in the file, and auto is stored as no key, so the file goes
        // away with it.
        err.check(!ts::read_file(w.conf_file()), "auto removes the key");
        err.run(w.net({"get", "ipv6"}), 0, "auto\n", "", "mode auto");
        err.run(w.net({"set", "ipv6", "on"}), 0, "", "", "set ipv6 on");
        // Static configuration turns IPv6 on first, once for each of the two static calls, and
        // auto sends "on" as well. That accounts for four of the five entries being the same.
        err.eq(w.commands(), "ipv6 on\nipv6 on\nipv6 off\nipv6 on\nipv6 on\n", "commands");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetConfig, Ipv6Refusals) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_live_card([](nt::World &w) {
        // Starts from a saved "off" so that each step shows whether the key was left alone or
        // removed.
        ts::write_file(w.conf_file(), "ipv6=off\n");
        const std::string refused = "kavrin-net: 系統拒絕了這個變更";
        Errors err;
        // The earliest failure: IPv6 cannot even be turned on, so nothing after it may happen and
        // the file must stay byte for byte the same, without a header.
        w.ctl("fail ipv6 5");
        err.run(w.net({"ipv6", "static", "eth0", "fd00:8::5/64"}), 6, "", refused + "\n",
                "kernel refuses IPv6");
        err.eq(file(w.conf_file()), "ipv6=off\n", "settings kept when the kernel refuses");
        w.ctl("fail none");

        nt::sh_ok("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=1");
        err.run(w.net({"ipv6", "static", "eth0", "fd00:8::5/64"}), 6, "",
                refused + "：系統拒絕了這個 IPv6 位址\n", "address refused");
        // The kernel was told to turn IPv6 on, so "ipv6=off" is gone.
        err.check(!ts::read_file(w.conf_file()), "ipv6 key removed, nothing saved");
        // Allows addresses again, so that the next refusal can come from the gateway alone.
        nt::sh_ok("sysctl -qw net.ipv6.conf.eth0.disable_ipv6=0");

        // fd99::1 is not inside fd00:8::/64 and no other route leads to it, so the kernel rejects
        // the route after the address has already been added.
        err.run(w.net({"ipv6", "static", "eth0", "fd00:8::5/64", "fd99::1"}), 6, "",
                refused + "：系統拒絕了這個 IPv6 閘道\n", "unreachable gateway refused");
        err.check(!ts::read_file(w.conf_file()), "nothing saved after the refused gateway");
        // The address added moments before has to be taken back, or the card would keep half of a
        // configuration that was reported as refused.
        err.check(out_of("ip -6 -o addr show dev eth0").find("fd00:8::5") == std::string::npos,
                  "the address goes with the refused gateway");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetConfig, HostName) {
    NET_REQUIREMENTS();
    // The settings directory is the usual /etc/kavrin here, because the test also needs
    // machine.conf, which is kept there.
    auto msg = nt::in_world_with_card({.default_conf_dir = true}, [](nt::World &w) {
        nt::sh_ok("hostname oldbox && mkdir -p /etc/kavrin");
        ts::write_file("/etc/hostname", "oldbox\n");
        // Every line tests one rule of the rewrite: the name inside a comment, a tab separator,
        // the name as a whole word and as the start of a longer one, the name in the first column,
        // and a last line without a newline.
        ts::write_file("/etc/hosts", "# oldbox   keeps   its comment\n127.0.0.1\tlocalhost\n"
                                     "127.0.1.1   oldbox  oldbox.lan\noldbox 10.0.0.9\n"
                                     "::1 localhost ip6-localhost");
        // Contains a blank line and lacks a final newline, so the expected result below shows how
        // both are treated.
        ts::write_file("/etc/kavrin/machine.conf", "lang=zh_TW\nhostname=oldbox\n\ntz=UTC");
        Errors err;
        err.run(w.net({"set-hostname", "New-Box"}), 0, "", "", "set-hostname");
        err.eq(out_of("hostname"), "New-Box\n", "host name set");
        err.eq(file("/etc/hostname"), "New-Box\n", "/etc/hostname");
        // Only whole words after the first column are renamed: "oldbox" changes while "oldbox.lan"
        // and the line beginning with "oldbox" do not. Comments keep their spacing; other lines
        // are joined again with single spaces, which also replaces the tab.
        err.eq(file("/etc/hosts"),
               "# oldbox   keeps   its comment\n127.0.0.1 localhost\n"
               "127.0.1.1 New-Box oldbox.lan\noldbox 10.0.0.9\n"
               "::1 localhost ip6-localhost\n",
               "/etc/hosts");
        // The old hostname line and the blank line are gone and the new entry is at the end, after
        // a newline was supplied for "tz=UTC". Keys belonging to others keep their order.
        err.eq(file("/etc/kavrin/machine.conf"), "lang=zh_TW\ntz=UTC\nhostname=New-Box\n",
               "machine.conf");
        err.run(w.net({"set", "hostname", "third"}), 0, "", "", "set hostname");
        err.eq(file("/etc/kavrin/machine.conf"), "lang=zh_TW\ntz=UTC\nhostname=third\n",
               "machine.conf again");
        // The second rename has to find "New-Box", the name written by the first one, which works
        // only if the current name is looked up afresh.
        err.check(file("/etc/hosts").find("127.0.1.1 third oldbox.lan\n") != std::string::npos,
                  "renamed again");

        // An /etc/hosts too big to rewrite whole is left alone.
        std::string big = "127.0.1.1 third\n";
        while (big.size() < 2100)
            big += "10.9.9.9 filler-host-name-for-size\n";
        // The first line does contain the current name, so a rewrite would have something to
        // change; the padding to at least 2100 bytes is what holds it back.
        ts::write_file("/etc/hosts", big);
        // A hosts file that cannot be updated does not stop the rename: exit 0, no message, and
        // the new host name in force.
        err.run(w.net({"set-hostname", "fourth"}), 0, "", "", "set-hostname with a big hosts");
        err.eq(file("/etc/hosts"), big, "big /etc/hosts untouched");
        err.eq(out_of("hostname"), "fourth\n", "host name still changed");

        // A machine.conf longer than what is read is not cut down to it.
        std::string long_machine;
        while (long_machine.size() < 4200)
            long_machine += "other.program.setting=" + std::string(40, 'x') + "\n";
        // Each line is 63 bytes, so the loop stops after 67 lines at 4221 bytes, above the 4095
        // named in the message. Writing back just the part that was read would silently lose other
        // programs' settings.
        ts::write_file("/etc/kavrin/machine.conf", long_machine);
        const std::string too_long = "kavrin-net: 系統拒絕了這個變更：設定檔 machine.conf "
                                     "太長了（最多 4095 位元組），這次的變更沒有套用：請先刪掉用"
                                     "不到的行\n";
        // In contrast to the big hosts file this refuses the whole change, because the name could
        // not be kept across a restart. The size has to be examined before the host name is
        // touched.
        err.run(w.net({"set-hostname", "fifth"}), 6, "", too_long, "machine.conf too long");
        err.eq(file("/etc/kavrin/machine.conf"), long_machine, "long machine.conf untouched");
        // Nothing is changed when the settings cannot be saved.
        err.eq(out_of("hostname"), "fourth\n", "host name kept");
        // One that the new line would push past what is read back.
        std::string near_limit = std::string(4090, '#') + "\n";
        // 4090 characters and a newline are 4091 bytes, which can still be read whole. Adding
        // "hostname=sixth" with its newline needs 15 more, 4106 in total, so the limit has to be
        // applied to the result and not just to the existing file.
        ts::write_file("/etc/kavrin/machine.conf", near_limit);
        err.run(w.net({"set-hostname", "sixth"}), 6, "", too_long,
                "machine.conf would grow too long");
        err.eq(file("/etc/kavrin/machine.conf"), near_limit,
               "machine.conf near the limit untouched");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// The environment of a login shell (bash or dash, which read /etc/profile
// and with it /etc/profile.d), started with only EXTRA besides PATH and HOME.
std::string login_env(const std::string &shell, const std::string &extra = "") {
    // env -i empties the environment and -l makes the shell read the profile files. The variables
    // _, SHLVL and PWD are set by the shells themselves and say nothing about the proxy, so they
    // are filtered out; sorting makes two runs comparable.
    return out_of("env -i PATH=/usr/bin:/bin HOME=/root " + extra + " " + shell +
                  " -l -c env | grep -v '^_=' | grep -v '^SHLVL=' | grep -v '^PWD=' | sort");
}

// The lines of AFTER that BEFORE lacks.
std::string added_lines(const std::string &before, const std::string &after) {
    // Walks through the second text one line at a time. With "A=1\n" before and "A=1\nB=2\n"
    // after, the first line is found and skipped, the search goes on at offset 4, and "B=2\n" is
    // returned.
    std::string added;
    size_t start = 0;
    while (start < after.size()) {
        size_t end = after.find('\n', start);
        // The +1 keeps the newline with its line. It then takes part in the search, so "A=1" is
        // not found in "A=10".
        std::string line = after.substr(start, end - start + 1);
        if (before.find(line) == std::string::npos)
            added += line;
        start = end == std::string::npos ? after.size() : end + 1;
    }
    return added;
}

TEST(NetProxy, RealClientsReadTheGeneratedFiles) {
    NET_REQUIREMENTS();
    TS_REQUIRE_TOOL("apt-config");
    TS_REQUIRE_TOOL("bash");
    TS_REQUIRE_TOOL("dash");
    auto msg = nt::in_world_with_card([](nt::World &w) {
        Errors err;
        // Taken before the first proxy is set: these are the baselines for measuring both what the
        // generated file adds and, at the end, that nothing remains.
        const std::string bash_before = login_env("bash"), dash_before = login_env("dash");
        // The trailing slash is to be dropped when saving, and the empty second URL means that no
        // separate HTTPS proxy is given, so no proxy.https key is expected.
        err.run(w.net({"proxy", "set", "http://proxy.test:3128/", "",
                       "localhost,.corp.example,*.local,10.0.0.0/8"}),
                0, "", "", "proxy set");
        err.eq(file(w.conf_file()),
               conf_header + "proxy.http=http://proxy.test:3128\n"
                             "proxy.no=localhost,.corp.example,*.local,10.0.0.0/8\n",
               "saved without the trailing slash");
        err.run(w.net({"proxy", "show"}), 0,
                "http=http://proxy.test:3128\nhttps=\nno_proxy=localhost,.corp.example,*.local,"
                "10.0.0.0/8\n",
                "", "proxy show");
        // Lets APT parse the generated file itself. The pattern also matches Acquire::https, so
        // both protocols are in the output.
        auto apt = ts::sh("apt-config dump | grep -i '^Acquire::http' ");
        // Without an HTTPS proxy the HTTP one serves both. Of the four exclusions two reach APT:
        // "localhost", and ".corp.example" without its leading dot. The wildcard and the address
        // range get no line here, although the shell variables below carry the list in full.
        err.eq(apt.out,
               "Acquire::http \"\";\n"
               "Acquire::http::Proxy \"http://proxy.test:3128\";\n"
               "Acquire::http::Proxy::localhost \"DIRECT\";\n"
               "Acquire::http::Proxy::corp.example \"DIRECT\";\n"
               "Acquire::https \"\";\n"
               "Acquire::https::Proxy \"http://proxy.test:3128\";\n"
               "Acquire::https::Proxy::localhost \"DIRECT\";\n"
               "Acquire::https::Proxy::corp.example \"DIRECT\";\n",
               "apt-config dump");
        // Exactly the six variables, nothing else, for both login shells.
        const std::string six =
            "HTTPS_PROXY=http://proxy.test:3128\nHTTP_PROXY=http://proxy.test:3128\n"
            "NO_PROXY=localhost,.corp.example,*.local,10.0.0.0/8\n"
            "http_proxy=http://proxy.test:3128\nhttps_proxy=http://proxy.test:3128\n"
            "no_proxy=localhost,.corp.example,*.local,10.0.0.0/8\n";
        // The six lines are expected in byte order, where "S" sorts before "_" and so HTTPS_PROXY
        // comes before HTTP_PROXY.
        err.eq(added_lines(bash_before, login_env("bash")), six, "bash login environment");
        err.eq(added_lines(dash_before, login_env("dash")), six, "dash login environment");
        err.check(w.net({"status"}).out.find("\n代理伺服器：http://proxy.test:3128\n") !=
                      std::string::npos,
                  "report shows one proxy");

        // An empty first URL replaces the earlier HTTP proxy, and leaving out the exclusion list
        // clears it, as the JSON check below shows.
        err.run(w.net({"set", "proxy", "", "http://secure.test:8443"}), 0, "", "",
                "only an HTTPS proxy");
        // A single value is printed, so the HTTPS proxy stands in when there is no HTTP one.
        err.run(w.net({"get", "proxy"}), 0, "http://secure.test:8443\n", "", "get proxy");
        err.check(w.net({"status"}).out.find("\n代理伺服器： ／ http://secure.test:8443\n") !=
                      std::string::npos,
                  "report shows the HTTPS proxy after the slash");
        // The space after Proxy restricts the match to the main settings and would skip per-host
        // entries.
        apt = ts::sh("apt-config dump | grep -i '::Proxy '");
        err.eq(apt.out,
               "Acquire::http::Proxy \"http://secure.test:8443\";\n"
               "Acquire::https::Proxy \"http://secure.test:8443\";\n",
               "HTTPS proxy used for both");
        auto json = w.net({"status", "--json"});
        err.eq(json_eval(json.out, "j['proxy']"),
               "{'http': '', 'https': 'http://secure.test:8443', 'no_proxy': ''}\n", "JSON proxy");

        // "off" as the value of set must do the same as the proxy off command and not be judged as
        // a URL.
        err.run(w.net({"set", "proxy", "off"}), 0, "", "", "proxy off");
        err.check(!ts::read_file("/etc/apt/apt.conf.d/95kavrin-proxy"), "APT file removed");
        // The APT file is simply removed, but the shell file stays with an unset line: a login
        // started from a session that still has the variables would otherwise inherit them.
        err.eq(file("/etc/profile.d/kavrin-proxy.sh"),
               "# kavrin-net：代理伺服器已關閉\n"
               "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY\n",
               "shell file unsets");
        // Inherited proxy variables are removed, nothing else changes.
        err.eq(login_env("bash", "http_proxy=x NO_PROXY=y https_proxy=z"), bash_before,
               "bash login environment without a proxy");
        // The complementary three variables are handed in here, so between the two shells all six
        // names are seen to be removed.
        err.eq(login_env("dash", "HTTP_PROXY=x no_proxy=y HTTPS_PROXY=z"), dash_before,
               "dash login environment without a proxy");
        err.check(!ts::read_file(w.conf_file()), "no proxy keys left");
        err.run(w.net({"proxy", "show"}), 0, "off\n", "", "proxy show off");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetProxy, UnwritableTargetsKeepTheSettings) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card([](nt::World &w) {
        // Lacks the standard header, so any rewrite would show in the comparison at the end.
        ts::write_file(w.conf_file(), "proxy.http=http://old:1\n");
        // A file where the directory should be makes both writes fail.
        nt::sh_ok("rm -rf /etc/profile.d && touch /etc/profile.d");
        Errors err;
        // Shows the order of work: the generated files come first and the settings last, so the
        // saved proxy never describes something that is not in force.
        err.run(w.net({"proxy", "set", "http://new:2"}), 6, "",
                "kavrin-net: 系統拒絕了這個變更：寫不進 /etc/apt/apt.conf.d 或 /etc/profile.d\n",
                "refused");
        err.eq(file(w.conf_file()), "proxy.http=http://old:1\n", "settings unchanged");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetApply, RebuildsTheSavedState) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card({.default_conf_dir = true}, [](nt::World &w) {
        if (auto e = nt::make_veth("eth1", "peer1"); !e.empty())
            return e;
        // eth1 is raised on purpose, because the saved "eth1.up=0" needs something to take down.
        // eth0 and its peer are up so that routes can be added.
        if (auto e = nt::sh_ok("ip link set eth0 up && ip link set peer0 up && "
                               "ip link set eth1 up && mkdir -p /etc/kavrin");
            !e.empty())
            return e;
        // Written by hand: a comment, a garbage line, no final newline.
        const std::string saved =
            "# saved by hand\neth0.mode=static\neth0.addr=10.6.0.5/24\neth0.gw=10.6.0.1\n"
            "not a setting\neth1.up=0\nsearch=lan.example\nipv6.addr=fd00:6::5/64\n"
            "ipv6.gw=fe80::6:1\nipv6.if=eth0\nproxy.http=http://proxy.lan:3128\n"
            "proxy.no=.lan.example\ndns=192.0.2.7,192.0.2.8";
        ts::write_file("/etc/kavrin/network.conf", saved);
        Errors err;
        // Without privileges every step that counts fails, and nothing is
        // changed.
        err.run(w.net({"apply"}, true), 6, "", "kavrin-net: 系統拒絕了這個變更\n",
                "apply as nobody");
        err.eq(out_of("ip -o -4 addr show dev eth0"), "", "no address as nobody");
        err.eq(w.commands(), "", "no commands as nobody");
        // Words after apply are ignored, and a full success prints nothing.
        err.run(w.net({"apply", "ignored", "words"}), 0, "", "", "apply");
        err.eq(out_of("ip -o -4 addr show dev eth0 | awk '{print $4}'"), "10.6.0.5/24\n",
               "IPv4 address");
        err.eq(out_of("ip route show default"), "default via 10.6.0.1 dev eth0 \n", "IPv4 route");
        err.check(out_of("ip -6 -o addr show dev eth0").find("fd00:6::5/64") != std::string::npos,
                  "IPv6 address");
        // The saved gateway is link-local, so the route can be set only because ipv6.if names the
        // card to go with it.
        err.check(out_of("ip -6 route show default").find("via fe80::6:1 dev eth0") !=
                      std::string::npos,
                  "IPv6 route");
        err.check(out_of("ip -o link show eth1").find(",UP") == std::string::npos,
                  "eth1 kept down");
        // No "ipv6 on" appears, in contrast to the ipv6 static command: the file has an address
        // but no ipv6 key. The static IPv4 setup and the card state leave no entry either.
        err.eq(w.commands(), "search lan.example\ndns 192.0.2.7 192.0.2.8\n", "commands");
        err.check(file("/etc/apt/apt.conf.d/95kavrin-proxy")
                          .find("Acquire::http::Proxy::\"lan.example\" \"DIRECT\";\n") !=
                      std::string::npos,
                  "APT proxy file");
        // The exclusion list keeps its leading dot for the shells, while the APT file checked
        // above has the same name without it.
        err.check(file("/etc/profile.d/kavrin-proxy.sh")
                          .find("export no_proxy=\".lan.example\" NO_PROXY=\".lan.example\"\n") !=
                      std::string::npos,
                  "shell proxy file");
        // Byte for byte, including the comment and the missing final newline: applying only reads
        // the file.
        err.eq(file("/etc/kavrin/network.conf"), saved, "apply does not rewrite the settings");

        // The same settings rewritten by one change keep every key.
        err.run(w.net({"set-search", "other.example"}), 0, "", "", "a change after apply");
        // The changed key moves from the middle to the end while all others keep their order. The
        // unknown line survives; the comment gives way to the standard header.
        err.eq(file("/etc/kavrin/network.conf"),
               conf_header + "eth0.mode=static\neth0.addr=10.6.0.5/24\neth0.gw=10.6.0.1\n"
                             "not a setting\neth1.up=0\nipv6.addr=fd00:6::5/64\n"
                             "ipv6.gw=fe80::6:1\nipv6.if=eth0\nproxy.http=http://proxy.lan:3128\n"
                             "proxy.no=.lan.example\ndns=192.0.2.7,192.0.2.8\n"
                             "search=other.example\n",
               "rewritten without losing a key");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

TEST(NetApply, NothingSavedChangesNothing) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card({.default_conf_dir = true}, [](nt::World &w) {
        // Configures the card by other means, so there is something to lose if apply treated
        // missing settings as an order to go back to defaults.
        nt::sh_ok("ip link set eth0 up && ip addr add 10.7.0.2/24 dev eth0");
        // Addresses, both routing tables and link states in one text, so that a flushed address, a
        // dropped route or a card switched off would each show as a difference.
        std::string before = out_of("ip -o addr; ip route; ip -6 route; ip -o link");
        Errors err;
        err.run(w.net({"apply"}), 0, "", "", "apply without settings");
        err.eq(out_of("ip -o addr; ip route; ip -6 route; ip -o link"), before, "nothing changed");
        err.eq(w.commands(), "", "no commands");
        // The file with the unset line belongs to an explicit "proxy off"; without saved settings
        // it must not be created.
        err.check(!ts::read_file("/etc/profile.d/kavrin-proxy.sh"), "no proxy files");
        err.check(!ts::read_file("/etc/kavrin/network.conf"), "no settings file");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

// Settings edited by hand are checked again before they reach the kernel or
// the generated shell and APT files.
TEST(NetApply, HandEditedValuesAreCheckedAgain) {
    NET_REQUIREMENTS();
    auto msg = nt::in_world_with_card({.default_conf_dir = true}, [](nt::World &w) {
        nt::sh_ok("mkdir -p /etc/kavrin");
        // Each value carries extra text that would change its meaning where it ends up: the quote
        // would close the string in the shell and APT files and let the rest run as a command, the
        // semicolon does not belong in a search list, and the space would hand the kernel a second
        // word after the DNS address.
        ts::write_file("/etc/kavrin/network.conf",
                       "proxy.http=http://x:1\"; touch /tmp/owned; \"\nsearch=a.example;b\n"
                       "dns=1.1.1.1 dhcp\n");
        Errors err;
        // The bad values lead to exit 6 with the general text; apply does not repeat the
        // validator's explanation the way single commands do.
        err.run(w.net({"apply"}), 6, "", "kavrin-net: 系統拒絕了這個變更\n", "apply refuses");
        err.check(!ts::read_file("/etc/profile.d/kavrin-proxy.sh"), "no shell file written");
        err.eq(w.commands(), "", "nothing sent to the kernel");
        return err.text;
    });
    EXPECT_EQ(msg, "");
}

} // namespace
