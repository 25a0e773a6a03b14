// kavrin-net: one network command per run over the kv_net_ operations.
// Results go to standard output, explanations to standard error, and the
// operation's error code becomes the exit status.

#include "kv_net.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The exit numbers at the end repeat the values of kv_net_code, since a command's code becomes the
// exit status. A new code or command needs its text here as well.
constexpr const char *usage_text =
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

// Size of each command's message buffer. The buffers start as "" so that an operation that writes
// nothing leaves an empty detail, which fail() then omits.
constexpr size_t msg_size = 256;
// Limit used while cmd_set_search joins its words. The test there adds 2 to the two lengths, so a
// joined list holds at most 158 bytes, spaces included.
constexpr size_t search_words_max = 159;
constexpr int wifi_list_max = 32;

using args_t = std::span<const std::string_view>;

// Returns the code as well as printing, so a command can refuse its arguments with a single return
// statement.
int usage() {
    fputs(usage_text, stderr);
    return KV_NET_USAGE;
}

// Hands CODE back unchanged so that callers can return the result directly as the exit status.
// DETAIL follows the code's own text after a full-width colon.
int fail(int code, std::string_view detail = {}) {
    // One write, so that the line never interleaves with other output.
    std::string line = std::string("kavrin-net: ") + kv_net_strerror(code);
    if (!detail.empty())
        line.append("：").append(detail);
    line += '\n';
    fputs(line.c_str(), stderr);
    return code;
}

// The common ending of an operation that explains nothing itself.
int finish(int code) {
    if (code == KV_NET_USAGE)
        return usage();
    if (code != KV_NET_OK)
        return fail(code);
    return KV_NET_OK;
}

// The ending of an operation that may leave a message.
int finish_msg(int code, const char *msg) {
    // An empty MSG becomes an empty view, so the line then shows the code's text alone, without a
    // dangling colon.
    if (code == KV_NET_USAGE)
        return usage();
    if (code != KV_NET_OK)
        return fail(code, msg);
    return KV_NET_OK;
}

std::string_view none_if_dash(std::string_view s) {
    return s == "-" ? std::string_view{} : s;
}

int cmd_status(args_t args) {
    if (args.size() > 1)
        return usage();
    kv_net net;
    if (kv_net_status(&net) != KV_NET_OK)
        return fail(KV_NET_REFUSED, "讀不到網路狀態");
    kv_net_proxy proxy;
    kv_net_proxy_get(&proxy);
    if (!args.empty() && args[0] == "--json")
        kv_net_report_json(stdout, net, proxy);
    else
        kv_net_report_text(stdout, net, proxy);
    return KV_NET_OK;
}

int cmd_up(args_t args) {
    char msg[msg_size] = "";
    // The order in which the two arguments are evaluated does not matter: the second is only the
    // buffer's address, and finish_msg reads the text after the operation has returned.
    return args.size() == 1 ? finish_msg(kv_net_set_admin(args[0], true, msg), msg) : usage();
}
int cmd_down(args_t args) {
    char msg[msg_size] = "";
    return args.size() == 1 ? finish_msg(kv_net_set_admin(args[0], false, msg), msg) : usage();
}
int cmd_dhcp(args_t args) {
    char msg[msg_size] = "";
    return args.size() == 1 ? finish_msg(kv_net_dhcp(args[0], msg), msg) : usage();
}

int cmd_static(args_t args) {
    if (args.size() < 2)
        return usage();
    std::string_view gateway = args.size() > 2 ? none_if_dash(args[2]) : std::string_view{};
    // Everything from the fourth word on is a DNS server; with three words or fewer the list is
    // empty, which means automatic DNS.
    args_t dns = args.size() > 3 ? args.subspan(3) : args_t{};
    char msg[msg_size] = "";
    if (kv_net_check_static(args[1], gateway, dns, msg) != 0)
        return fail(KV_NET_INVALID, msg);
    return finish_msg(kv_net_static(args[0], args[1], gateway, dns, msg), msg);
}

int cmd_set_dns(args_t args) {
    if (args.empty())
        return usage();
    // Null means --search was not given and the saved search list is left alone; "none" is a given
    // value that empties it.
    const std::string_view *search = nullptr;
    args_t dns = args;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--search")
            continue;
        if (i == 0 || i + 2 != args.size())
            return usage();
        search = &args[i + 1];
        dns = args.first(i);
        break;
    }
    char msg[msg_size] = "";
    // Both values are checked before either is saved, so a bad search list cannot leave the DNS
    // servers already changed.
    if (search && *search != "none" && kv_net_check_search(*search, msg) != 0)
        return fail(KV_NET_INVALID, msg);
    // dns[0] exists here: args is not empty, and a list cut at --search keeps at least one word.
    // "auto" turns into the empty list that stands for automatic DNS.
    if (dns[0] == "auto")
        dns = {};
    else if (kv_net_check_dns(dns, msg) != 0)
        return fail(KV_NET_INVALID, msg);
    // The search list is touched only once the DNS change has succeeded.
    if (int r = kv_net_set_dns(dns, msg))
        return finish_msg(r, msg);
    if (!search)
        return KV_NET_OK;
    std::string_view value = *search == "none" ? std::string_view{} : *search;
    return finish_msg(kv_net_set_search(value, msg), msg);
}

int cmd_set_search(args_t args) {
    if (args.empty())
        return usage();
    // "none" adds nothing, so "none" by itself leaves this empty and the empty list is what gets
    // saved.
    std::string joined;
    for (std::string_view w : args) {
        if (w == "none")
            continue;
        if (joined.size() + w.size() + 2 > search_words_max) {
            // A list that long could never be accepted whole; leaving the
            // word out would save a different list (or clear it) and call
            // that a success. The word's own fault is named when it has one.
            char msg[msg_size] = "";
            // The result is ignored because the refusal is already decided; the call only fills
            // msg. If the word is valid by itself, msg stays empty and the plain code text is
            // printed.
            kv_net_check_search(w, msg);
            return fail(KV_NET_INVALID, msg);
        }
        if (!joined.empty())
            joined += ' ';
        joined += w;
    }
    char msg[msg_size] = "";
    return finish_msg(kv_net_set_search(joined, msg), msg);
}

int cmd_set_hostname(args_t args) {
    if (args.size() != 1)
        return usage();
    char msg[msg_size] = "";
    if (kv_net_check_hostname(args[0], msg) != 0)
        return fail(KV_NET_INVALID, msg);
    return finish_msg(kv_net_set_hostname(args[0], msg), msg);
}

int cmd_ipv6(args_t args) {
    char msg[msg_size] = "";
    if (args.size() == 1 && (args[0] == "on" || args[0] == "off" || args[0] == "auto"))
        return finish_msg(kv_net_ipv6(args[0], msg), msg);
    if ((args.size() == 3 || args.size() == 4) && args[0] == "static") {
        // A missing gateway and "-" both arrive as an empty view, meaning no gateway.
        std::string_view gw = args.size() == 4 ? none_if_dash(args[3]) : std::string_view{};
        return finish_msg(kv_net_ipv6_static(args[1], args[2], gw, msg), msg);
    }
    return usage();
}

int cmd_proxy(args_t args) {
    if (args.size() == 1 && args[0] == "show") {
        kv_net_proxy p;
        kv_net_proxy_get(&p);
        if (p.enabled)
            printf("http=%s\nhttps=%s\nno_proxy=%s\n", p.http, p.https, p.no_proxy);
        else
            puts("off");
        return KV_NET_OK;
    }
    char msg[msg_size] = "";
    if (args.size() == 1 && args[0] == "off")
        return finish_msg(kv_net_proxy_set({}, {}, {}, msg), msg);
    if (args.size() >= 2 && args.size() <= 4 && args[0] == "set") {
        // Words left off the end read as empty, so "proxy set" with one address passes an empty
        // HTTPS address and an empty exception list.
        auto at = [&](size_t i) { return i < args.size() ? args[i] : std::string_view{}; };
        return finish_msg(kv_net_proxy_set(at(1), at(2), at(3), msg), msg);
    }
    return usage();
}

int cmd_get(args_t args) {
    if (args.empty() || args.size() > 2)
        return usage();
    kv_net net;
    if (kv_net_status(&net) != KV_NET_OK)
        return fail(KV_NET_REFUSED, "讀不到網路狀態");
    std::string_view key = args[0];
    // A named interface is looked up whatever the key: the machine-wide
    // keys do not need one, but do not refuse one either.
    const kv_net_if *e = nullptr;
    // The pointer leads into the local snapshot and stays valid until this function returns.
    if (args.size() == 2 && !(e = kv_net_find(&net, args[1])))
        return fail(KV_NET_NO_IF, args[1]);
    if (key == "hostname") {
        printf("%s\n", net.hostname);
    } else if (key == "dns") {
        // An empty list prints nothing and still succeeds.
        for (int i = 0; i < net.dns_count; ++i)
            printf("%s\n", net.dns[i]);
    } else if (key == "search") {
        printf("%s\n", net.search);
    } else if (key == "ipv6") {
        printf("%s\n", net.ipv6_mode);
    } else if (key == "proxy") {
        kv_net_proxy p;
        kv_net_proxy_get(&p);
        // The first address that is set wins, HTTP before HTTPS; "off" appears when both are
        // empty.
        printf("%s\n", p.http[0] ? p.http : p.https[0] ? p.https : "off");
    } else if (!e) {
        // The keys below describe one interface and dereference e, so this test must stay between
        // them and the machine-wide keys above. "get address" without an interface ends here.
        return usage();
    } else if (key == "ipv4") {
        printf("%s\n", e->mode);
    } else if (key == "address") {
        // An interface without an IPv4 address prints no line, yet the command succeeds.
        if (e->has_ipv4)
            printf("%s/%d\n", e->address, e->prefix);
    } else if (key == "gateway") {
        printf("%s\n", e->gateway);
    } else if (key == "mac") {
        printf("%s\n", e->mac);
    } else {
        return usage();
    }
    return KV_NET_OK;
}

int cmd_wifi(args_t args) {
    if (args.empty())
        return usage();
    char msg[msg_size] = "";
    std::string_view what = args[0];
    if (what == "status" && args.size() == 1) {
        int r = kv_wifi_available(msg);
        // The message is the answer to this query, so it goes to standard output whether or not
        // Wi-Fi is available; the exit status tells the two apart.
        printf("%s\n", msg);
        return r;
    }
    if (what == "list" && args.size() == 1) {
        static kv_wifi_ap aps[wifi_list_max];
        int n = kv_wifi_list(aps, msg);
        // Counts and errors share one return value: -5 becomes exit status 5, while 0 is an empty
        // but successful scan.
        if (n < 0) {
            fprintf(stderr, "%s\n", msg);
            return -n;
        }
        for (int i = 0; i < n; ++i)
            printf("%s\t%d\t%s\t%s\n", aps[i].ssid, aps[i].signal,
                   aps[i].secured ? "secured" : "open", aps[i].saved ? "saved" : "");
        return KV_NET_OK;
    }
    int r;
    // An omitted password and "-" both become an empty one, which joins the network as open.
    if (what == "connect" && (args.size() == 2 || args.size() == 3))
        r = kv_wifi_connect(args[1], args.size() == 3 ? none_if_dash(args[2]) : "", msg);
    else if (what == "disconnect" && args.size() == 1)
        r = kv_wifi_disconnect(msg);
    else if (what == "forget" && args.size() == 2)
        r = kv_wifi_forget(args[1], msg);
    else
        return usage();
    // Success also leaves a message, so this prints on any result rather than going through
    // finish_msg, which is silent on success.
    if (msg[0])
        fprintf(stderr, "%s\n", msg);
    return r;
}

const char *step_mark(int ok) {
    // The last case covers -1, a step that was not decided.
    return ok == 1 ? "通" : ok == 0 ? "不通" : "略過";
}

int cmd_test(args_t args) {
    bool json = false;
    // Stays empty when no host is named. The host and --json may come in either order.
    std::string_view host;
    for (std::string_view a : args) {
        if (a == "--json")
            json = true;
        else
            host = a;
    }
    static kv_net_test_report report;
    // The report is filled on failure too, so it is printed in full before the result decides the
    // exit status.
    int r = kv_net_test(&report, host);
    if (json) {
        printf("{\"ok\":%s,\"summary\":", report.ok ? "true" : "false");
        // Texts go through jstr, which writes the quotes and escapes; only numbers and fixed keys
        // are printed directly.
        jstr(stdout, report.summary);
        fputs(",\"steps\":[", stdout);
        for (int i = 0; i < report.count; ++i) {
            const kv_net_test_step &s = report.steps[i];
            fputs(i ? ",{\"name\":" : "{\"name\":", stdout);
            jstr(stdout, s.name);
            printf(",\"ok\":%d,\"ms\":%d,\"detail\":", s.ok, s.ms);
            jstr(stdout, s.detail);
            putchar('}');
        }
        fputs("]}\n", stdout);
    } else {
        for (int i = 0; i < report.count; ++i) {
            const kv_net_test_step &s = report.steps[i];
            printf("[%s] %s：%s\n", step_mark(s.ok), s.name, s.detail);
        }
        printf("結果：%s\n", report.summary);
    }
    return r != KV_NET_OK ? KV_NET_TEST_FAILED : KV_NET_OK;
}

int cmd_apply(args_t) {
    return finish(kv_net_apply());
}

// Declared early because the table below refers to it, while its body needs run_command, which
// reads that table.
int cmd_set(args_t args);

struct command {
    std::string_view name;
    int (*run)(args_t);
};

constexpr std::array commands = {
    command{"status", cmd_status},
    command{"up", cmd_up},
    command{"down", cmd_down},
    command{"dhcp", cmd_dhcp},
    command{"static", cmd_static},
    command{"set-dns", cmd_set_dns},
    command{"set-search", cmd_set_search},
    command{"set-hostname", cmd_set_hostname},
    command{"ipv6", cmd_ipv6},
    command{"proxy", cmd_proxy},
    command{"get", cmd_get},
    command{"set", cmd_set},
    command{"wifi", cmd_wifi},
    command{"test", cmd_test},
    command{"apply", cmd_apply},
};

// Names must match exactly; an unknown one gets the usage text.
int run_command(std::string_view name, args_t args) {
    for (const command &c : commands)
        if (c.name == name)
            return c.run(args);
    return usage();
}

int cmd_set(args_t args) {
    // The key needs at least one value, which also guarantees that rest[0] exists below.
    if (args.size() < 2)
        return usage();
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> aliases = {{
        {"hostname", "set-hostname"},
        {"dns", "set-dns"},
        {"search", "set-search"},
        {"ipv6", "ipv6"},
        {"proxy", "proxy"},
    }};
    for (const auto &[key, target] : aliases) {
        if (args[0] != key)
            continue;
        std::vector<std::string_view> rest(args.begin() + 1, args.end());
        // The proxy command expects a verb first, so one is put in front of a bare address; "off"
        // and "show" are already verbs.
        if (key == "proxy" && rest[0] != "off" && rest[0] != "show")
            rest.insert(rest.begin(), "set");
        return run_command(target, rest);
    }
    return usage();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    // A closed pipe on standard output is reported as a failed write, not
    // a silent death; the programs the tool runs get the default back.
    signal(SIGPIPE, SIG_IGN);
    // The views borrow argv's strings, which last for the whole run. The argc test above keeps
    // argv + 2 from passing the end.
    std::vector<std::string_view> args(argv + 2, argv + argc);
    int code = run_command(argv[1], args);
    // A report that never arrived (a full disk, a closed pipe) is no
    // success.
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail(KV_NET_REFUSED, "輸出寫不出去（磁碟已滿或管線已關閉）");
    return code;
}
