// The status snapshot (kv_net_status), its two reports and the one-line
// summary for the desktop.

#include "net_internal.h"

#include "../common/unique_fd.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// One recv call takes one datagram into nl_buf, so this bounds a datagram, not a dump, which may
// span several.
constexpr size_t nl_buf_size = 32768;
// nl_open sets this as the socket's receive timeout, so a dump that stops answering fails instead
// of hanging. It limits each recv, not the dump as a whole.
constexpr int nl_timeout_s = 3;
// IFF_LOWER_UP lives in <linux/if.h>, which cannot be included beside
// <net/if.h>; its value is fixed by the kernel's interface.
constexpr unsigned iff_lower_up = 0x10000;
// Caps only the fallback in nic_model, where a section's whole first line is taken; a value found
// by key is limited by the destination alone.
constexpr size_t nic_model_max = 63;
constexpr size_t summary_word_size = 64;

// The snapshot allocates nothing: the receive buffer and the file buffers
// are static.
alignas(nlmsghdr) char nl_buf[nl_buf_size];
// Reused in turn by managed_name, read_gateways and read_resolver. Each slurp overwrites the last
// text and each_line cuts it up, so nothing may keep a pointer into it across those calls.
char file_buf[proc_read_size];
// Kept apart from file_buf because kv_net_status holds a view of this text during its whole
// interface loop.
char nic_buf[proc_read_size];
// Also separate: the view of this text is still being searched after managed_name has refilled
// file_buf.
char netctl_buf[netctl_read_size];

// Each entry's kernel interface index, for matching the address dump.
int if_index[kv_net_max_ifs];

// Sends a dump request of TYPE and hands every reply message to ON_MSG;
// true when the dump ended with NLMSG_DONE.
template <class F>
bool nl_dump(int type, F &&on_msg) {
    // Each dump gets a socket of its own, so replies left over from a dump given up halfway cannot
    // turn up in the next one.
    kavrin::unique_fd fd = nl_open();
    if (!fd)
        return false;
    struct {
        nlmsghdr h;
        ifinfomsg i; // ifaddrmsg is shorter and shares the family byte
    } req{};
    // The request is sized for a link dump here; an address dump shortens it below, since its
    // header is smaller.
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = static_cast<unsigned short>(type);
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    // This is the first byte after the header in both request layouts. AF_UNSPEC asks for
    // addresses of every family, so one address dump brings IPv4 and IPv6 together.
    req.i.ifi_family = AF_UNSPEC;
    if (type == RTM_GETADDR)
        req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) < 0)
        return false;
    for (;;) {
        ssize_t n = recv(fd.get(), nl_buf, sizeof nl_buf, 0);
        // A timeout, an error or an empty read all count as a failed dump. Messages handed to
        // on_msg before that keep their effect, so the caller decides whether a partial result is
        // usable.
        if (n <= 0)
            return false;
        // Walks the messages of one datagram; a header that claims more
        // than the datagram holds ends the walk.
        size_t left = static_cast<size_t>(n);
        for (char *at = nl_buf; left >= sizeof(nlmsghdr);) {
            auto *h = reinterpret_cast<nlmsghdr *>(at);
            // A length below the header size must end the walk: with 0 the step would be 0 and the
            // loop would stay on the same message forever.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left)
                break;
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            on_msg(h);
            // Messages start on 4-byte boundaries, so one of 45 bytes advances by 48. The last one
            // may lack its padding, which is why a step reaching past the remainder stops the walk
            // before left, being unsigned, could wrap.
            size_t step = NLMSG_ALIGN(h->nlmsg_len);
            if (step >= left)
                break;
            at += step;
            left -= step;
        }
    }
}

// Appends one interface to the snapshot. Its slot in net->ifs and its slot in if_index share the
// same number, which is how add_addr later finds the entry. Interfaces past kv_net_max_ifs are
// dropped, and their addresses then match nothing.
void add_link(kv_net *net, nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWLINK || net->count >= kv_net_max_ifs)
        return;
    auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
    const char *name = nullptr;
    const unsigned char *hw = nullptr;
    size_t hw_len = 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME)
            name = static_cast<const char *>(RTA_DATA(a));
        else if (a->rta_type == IFLA_ADDRESS) {
            hw = static_cast<const unsigned char *>(RTA_DATA(a));
            hw_len = RTA_PAYLOAD(a);
        }
    }
    // Checked before the count goes up, so a nameless message leaves no half-filled entry behind.
    if (!name)
        return;
    kv_net_if &e = net->ifs[net->count];
    if_index[net->count] = ifi->ifi_index;
    ++net->count;
    copy_cut(e.name, std::string_view(name, strnlen(name, sizeof e.name)));
    // IFF_UP is the administrator's switch, while the lower-up flag reports the carrier; a card
    // can be switched on with no cable in it.
    e.admin_up = (ifi->ifi_flags & IFF_UP) != 0;
    e.link = (ifi->ifi_flags & iff_lower_up) != 0;
    // 0 is loopback and 1 a wired card. The kernel's link flags don't single out Wi-Fi, so
    // kv_net_status raises the type to 2 later from the "wifi" list.
    e.type = (ifi->ifi_flags & IFF_LOOPBACK) ? 0 : 1;
    // Only six-byte hardware addresses fit this format; with any other length the field stays
    // empty and the text report omits the line.
    if (e.type != 0 && hw && hw_len == 6)
        snprintf(e.mac, sizeof e.mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3],
                 hw[4], hw[5]);
    // A placeholder that stays for every card except the managed one, whose mode kv_net_status
    // fills in.
    copy_cut(e.mode, "none");
}

// Attaches one address to the interface with the same kernel index, so the link dump must have run
// first.
void add_addr(kv_net *net, nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWADDR)
        return;
    auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
    kv_net_if *e = nullptr;
    for (int i = 0; i < net->count; ++i)
        if (if_index[i] == static_cast<int>(ifa->ifa_index))
            e = &net->ifs[i];
    if (!e)
        return;
    const void *local = nullptr, *address = nullptr;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL)
            local = RTA_DATA(a);
        else if (a->rta_type == IFA_ADDRESS)
            address = RTA_DATA(a);
    }
    // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL our own, so the
    // local one wins. IPv6 addresses commonly come with IFA_ADDRESS alone.
    const void *addr = local ? local : address;
    if (!addr)
        return;
    // The first IPv4 address reported is kept and later ones are ignored; IPv6 addresses are
    // collected up to the limit.
    if (ifa->ifa_family == AF_INET && !e->has_ipv4) {
        e->has_ipv4 = 1;
        inet_ntop(AF_INET, addr, e->address, sizeof e->address);
        e->prefix = ifa->ifa_prefixlen;
        // The mask is computed in host order and inet_ntop wants network order, hence htonl. A
        // prefix of 24 gives 255.255.255.0.
        in_addr mask{htonl(prefix_mask(e->prefix))};
        inet_ntop(AF_INET, &mask, e->netmask, sizeof e->netmask);
    } else if (ifa->ifa_family == AF_INET6 && e->ipv6_count < kv_net_max_if_ipv6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, addr, text, sizeof text);
        snprintf(e->ipv6[e->ipv6_count++], sizeof e->ipv6[0], "%s/%d", text, ifa->ifa_prefixlen);
    }
}

// Calls ON_LINE for every line of TEXT (modified in place: each line is
// NUL-terminated).
template <class F>
void each_line(char *text, F &&on_line) {
    // The newline is located before on_line runs, so a callback may write into its own line
    // without losing the place. A last line without a newline is delivered too, and so are empty
    // lines between others.
    while (text && *text) {
        char *nl = strchr(text, '\n');
        if (nl)
            *nl = '\0';
        on_line(text);
        text = nl ? nl + 1 : nullptr;
    }
}

// The managed card: the first interface of /proc/net/dev other than lo.
void managed_name(char (&out)[16]) {
    // An empty name doubles as the "not found yet" mark: each_line cannot be stopped early, so the
    // callback ignores all lines once a name is stored.
    out[0] = '\0';
    if (!slurp("/proc/net/dev", file_buf))
        return;
    each_line(file_buf, [&](char *line) {
        char *colon = strchr(line, ':');
        if (out[0] || !colon)
            return;
        *colon = '\0';
        // Names are padded on the left in this file: "  eth0: 12 ..." is cut at the colon and then
        // stripped to "eth0".
        while (*line == ' ' || *line == '\t')
            ++line;
        if (strcmp(line, "lo") == 0 || strchr(line, '|') || strstr(line, "face"))
            return;
        copy_cut(out, line);
    });
}

// Compares whole items, so "wlan1" is not found in "wlan0,wlan10".
bool in_list(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The model text of NAME's section of nic_info.
void nic_model(std::string_view info, std::string_view name, std::span<char> out) {
    // Stays empty when the card has no section, and the text report then leaves out the model
    // line.
    out[0] = '\0';
    // A Linux interface name has at most 15 characters, so with brackets and the final NUL the
    // header needs 18 bytes at most.
    char header[24];
    snprintf(header, sizeof header, "[%.*s]", static_cast<int>(name.size()), name.data());
    bool found = false;
    size_t start = 0, stop = info.size();
    for (size_t pos = 0; pos < info.size();) {
        size_t end = info.find('\n', pos);
        if (end == std::string_view::npos)
            end = info.size();
        std::string_view line = info.substr(pos, end - pos);
        if (!found && line == header) {
            found = true;
            start = end < info.size() ? end + 1 : end;
        } else if (found && line.starts_with("[")) {
            // The next bracketed line ends the section; without one, stop keeps its initial value
            // and the section runs to the end of the text.
            stop = pos;
            break;
        }
        pos = end + 1;
    }
    if (!found)
        return;
    std::string_view section = info.substr(start, stop - start);
    static constexpr std::string_view keys[] = {"model", "driver", "chip", "name"};
    // Keys are tried in order of preference over the whole section, so a "model" line wins even
    // when a "driver" line stands above it.
    for (std::string_view key : keys) {
        for (std::string_view rest = section; !rest.empty();) {
            size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // The key must be followed by a colon and one space: "model: X1" yields "X1", while
            // "model_id: 7" does not match.
            if (line.size() >= key.size() + 2 && line.starts_with(key) &&
                line.substr(key.size(), 2) == ": ") {
                copy_cut(out, line.substr(key.size() + 2));
                return;
            }
        }
    }
    // Without a known key, the first line of the section serves as the model text, cut to
    // nic_model_max characters.
    std::string_view first = section.substr(0, section.find('\n'));
    copy_cut(out.first(out.size() < nic_model_max + 1 ? out.size() : nic_model_max + 1), first);
}

// Fills in the default gateways by interface name, so the interfaces must already be listed. If a
// card has several default routes, the last one in the file stays.
void read_gateways(kv_net *net) {
    if (slurp("/proc/net/route", file_buf))
        each_line(file_buf, [&](char *line) {
            char name[24];
            unsigned dest, gw, flags;
            // A default route has destination 0; one with gateway 0 leads straight onto the link
            // and has no router to show. The file's heading line fails to convert to four fields
            // and drops out here.
            if (sscanf(line, "%23s %x %x %x", name, &dest, &gw, &flags) != 4 || dest != 0 ||
                gw == 0)
                return;
            // The kernel prints the address as a plain integer whose memory already holds network
            // order, so no swap is needed: on a little-endian machine 0100A8C0 is stored as the
            // bytes c0 a8 00 01.
            in_addr a{gw};
            for (int i = 0; i < net->count; ++i)
                if (strcmp(net->ifs[i].name, name) == 0)
                    inet_ntop(AF_INET, &a, net->ifs[i].gateway, sizeof net->ifs[i].gateway);
        });
    if (slurp("/proc/net/ipv6_route", file_buf))
        each_line(file_buf, [&](char *line) {
            char dest[33], src[33], hop[33], name[24];
            unsigned dplen, splen, metric, ref, use, flags;
            // Each width is one below its array's size, leaving room for the NUL; a line lacking
            // any of the ten fields is skipped.
            if (sscanf(line, "%32s %x %32s %x %32s %x %x %x %x %23s", dest, &dplen, src, &splen,
                       hop, &metric, &ref, &use, &flags, name) != 10)
                return;
            // Only default routes with a real next hop pass: prefix length 0, an all-zero
            // destination and a hop that is not all zeros.
            if (dplen != 0 || strcmp(dest, "00000000000000000000000000000000") != 0 ||
                strlen(hop) != 32 || strspn(hop, "0") == 32)
                return;
            unsigned char bytes[16];
            // Two hex digits make one byte, so a hop beginning "fe80" gives 0xfe and then 0x80.
            for (int b = 0; b < 16; ++b) {
                char pair[3] = {hop[2 * b], hop[2 * b + 1], 0};
                bytes[b] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
            }
            for (int i = 0; i < net->count; ++i)
                if (strcmp(net->ifs[i].name, name) == 0)
                    inet_ntop(AF_INET6, bytes, net->ifs[i].gateway6, sizeof net->ifs[i].gateway6);
        });
}

// Prefers the resolv.conf beside the control files and falls back to the one in /etc. The search
// domain is taken only from the former, and servers beyond kv_net_max_dns are ignored.
void read_resolver(kv_net *net) {
    char path[conf_path_size];
    bool kernel = netctl_path("resolv.conf", path) && slurp(path, file_buf);
    if (!kernel && !slurp("/etc/resolv.conf", file_buf))
        return;
    each_line(file_buf, [&](char *line) {
        if (strncmp(line, "nameserver ", 11) == 0 && net->dns_count < kv_net_max_dns)
            copy_cut(net->dns[net->dns_count++], line + 11);
        else if (kernel && strncmp(line, "search ", 7) == 0)
            copy_cut(net->search, line + 7);
    });
}

} // namespace

// The result may be empty, so callers test it before use.
kavrin::unique_fd nl_open() {
    kavrin::unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return fd;
    timeval tv{nl_timeout_s, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Builds the snapshot in a fixed order: links first, since addresses attach by index and gateways
// by name, then control values, then files. Only a failed or empty link dump is an error; other
// sources that are missing leave their defaults. The static buffers allow one call at a time.
int kv_net_status(kv_net *net) {
    *net = {};
    if (!nl_dump(RTM_GETLINK, [&](nlmsghdr *h) { add_link(net, h); }) || net->count == 0)
        return KV_NET_REFUSED;
    // The result is ignored on purpose of the contract above: without addresses the cards can
    // still be reported.
    nl_dump(RTM_GETADDR, [&](nlmsghdr *h) { add_addr(net, h); });

    std::string_view ctl = netctl_read(netctl_buf);
    conf_get(ctl, "wifi", net->wifi);
    char managed[16];
    managed_name(managed);

    // conf_get leaves its target alone when a key is absent, so these initial values are the
    // defaults. An empty ipv6 differs from "off" and therefore counts as on.
    char ipv4[16] = "none", ipv6[16] = "", dns[16] = "", lease[16];
    conf_get(ctl, "ipv4", ipv4);
    conf_get(ctl, "ipv6", ipv6);
    conf_get(ctl, "dns", dns);
    net->ipv6_on = strcmp(ipv6, "off") != 0;
    copy_cut(net->dns_mode, strcmp(dns, "static") == 0 ? "static" : "auto");
    // The lease fields are read only when a server is known and otherwise stay 0. The lease buffer
    // has no initial value, so it is used only after conf_get reports a hit.
    if (conf_get(ctl, "dhcp_server", net->dhcp_server)) {
        if (conf_get(ctl, "lease_secs", lease))
            net->lease_secs = atoi(lease);
        if (conf_get(ctl, "lease_age", lease))
            net->lease_age = atoi(lease);
    }

    char path[conf_path_size];
    std::string_view info;
    if (netctl_path("nic_info", path) && slurp(path, nic_buf))
        info = nic_buf;
    for (int i = 0; i < net->count; ++i) {
        kv_net_if &e = net->ifs[i];
        // Loopback keeps type 0, mode "none" and an empty model.
        if (e.type == 0)
            continue;
        nic_model(info, e.name, e.driver);
        if (in_list(net->wifi, e.name))
            e.type = 2;
        if (strcmp(e.name, managed) != 0)
            continue;
        e.managed = 1;
        bool is_static = strcmp(ipv4, "static") == 0;
        copy_cut(e.mode, is_static ? "static" : strcmp(ipv4, "dhcp") == 0 ? "dhcp" : "none");
        // A managed card still waiting for an address is shown as "dhcp" unless it is set to
        // static, even if the control file says "none".
        if (!e.has_ipv4)
            copy_cut(e.mode, is_static ? "static" : "dhcp");
    }

    read_gateways(net);
    read_resolver(net);

    char conf[conf_buf_size];
    conf_load(conf);
    copy_cut(net->ipv6_mode, net->ipv6_on ? "auto" : "off");
    // The fixed IPv6 address comes from the saved settings, not from the live interface, and is
    // looked up only while IPv6 is on. Its presence alone turns the mode from "auto" to "static".
    if (net->ipv6_on && conf_get(conf, "ipv6.addr", net->ipv6_addr)) {
        copy_cut(net->ipv6_mode, "static");
        conf_get(conf, "ipv6.gw", net->ipv6_gw);
    }

    if (gethostname(net->hostname, sizeof net->hostname) != 0)
        net->hostname[0] = '\0';
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand.
    net->hostname[sizeof net->hostname - 1] = '\0';
    return KV_NET_OK;
}

// The pointer leads into the caller's snapshot and is valid only as long as that is; an unknown
// name gives null.
kv_net_if *kv_net_find(kv_net *net, std::string_view name) {
    for (int i = 0; i < net->count; ++i)
        if (name == net->ifs[i].name)
            return &net->ifs[i];
    return nullptr;
}

void jstr(FILE *out, std::string_view s) {
    putc('"', out);
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xe4 would be negative and be mistaken for a
        // control character below 0x20.
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            putc('\\', out);
            putc(c, out);
        } else if (c < 0x20) {
            fprintf(out, "\\u%04x", c);
        } else {
            putc(c, out);
        }
    }
    putc('"', out);
}

// Prints from the snapshot and proxy settings passed in and queries nothing itself. Fields left
// empty by kv_net_status mostly drop their line.
void kv_net_report_text(FILE *out, const kv_net &net, const kv_net_proxy &proxy) {
    fprintf(out, "主機名稱：%s\n", net.hostname);
    for (int i = 0; i < net.count; ++i) {
        const kv_net_if &e = net.ifs[i];
        const char *word = e.type == 0 ? "迴圈介面" : e.type == 2 ? "Wi-Fi" : "有線網路";
        fprintf(out, "\n%s  （%s%s）\n", e.name, word, e.managed ? "，使用中" : "");
        if (e.type == 0) {
            fputs("  IPv4：127.0.0.1/8\n", out);
            continue;
        }
        fprintf(out, "  狀態：%s、%s\n", e.admin_up ? "已開啟" : "已關閉",
                e.link ? "已連線" : "沒有連線");
        if (e.mac[0])
            fprintf(out, "  MAC：%s\n", e.mac);
        if (e.driver[0])
            fprintf(out, "  型號：%s\n", e.driver);
        if (e.has_ipv4)
            fprintf(out, "  IPv4：%s/%d（遮罩 %s，%s）\n", e.address, e.prefix, e.netmask,
                    strcmp(e.mode, "static") == 0 ? "手動" : "DHCP");
        else if (e.managed)
            fputs("  IPv4：（還沒有位址）\n", out);
        if (e.gateway[0])
            fprintf(out, "  閘道：%s\n", e.gateway);
        for (int k = 0; k < e.ipv6_count; ++k)
            fprintf(out, "  IPv6：%s\n", e.ipv6[k]);
        if (!e.managed)
            fputs("  （核心的網路堆疊目前只使用第一張實體網路卡；這張只能開關）\n", out);
    }
    fprintf(out, "\nDNS（%s）：", strcmp(net.dns_mode, "static") == 0 ? "手動" : "自動");
    if (net.dns_count == 0)
        fputs("（沒有）", out);
    for (int i = 0; i < net.dns_count; ++i)
        fprintf(out, "%s%s", i ? ", " : "", net.dns[i]);
    if (net.search[0])
        fprintf(out, "\n搜尋網域：%s", net.search);
    fprintf(out, "\nIPv6：%s",
            !net.ipv6_on                           ? "已關閉"
            : strcmp(net.ipv6_mode, "static") == 0 ? "手動"
                                                   : "自動");
    if (net.ipv6_addr[0])
        fprintf(out, "（%s%s%s）", net.ipv6_addr, net.ipv6_gw[0] ? "，閘道 " : "", net.ipv6_gw);
    fputs("\n", out);
    if (proxy.enabled) {
        // The HTTPS proxy is printed separately only when it differs from the HTTP one.
        bool second = proxy.https[0] && strcmp(proxy.https, proxy.http) != 0;
        fprintf(out, "代理伺服器：%s%s%s\n", proxy.http, second ? " ／ " : "",
                second ? proxy.https : "");
    } else {
        fputs("代理伺服器：沒有使用\n", out);
    }
    if (net.dhcp_server[0]) {
        fprintf(out, "DHCP：伺服器 %s，", net.dhcp_server);
        // A lease time of 0 means none was reported, so that part of the line is left out.
        if (net.lease_secs)
            fprintf(out, "租約 %d 秒，", net.lease_secs);
        fprintf(out, "取得於 %d 秒前\n", net.lease_age);
    }
}

// Writes the JSON object piece by piece. Texts from outside go through jstr; the mode fields are
// printed directly because kv_net_status sets them only from fixed words that need no escaping. A
// mode holding free text would have to use jstr as well.
void kv_net_report_json(FILE *out, const kv_net &net, const kv_net_proxy &proxy) {
    fputs("{\"ok\":true,\"hostname\":", out);
    jstr(out, net.hostname);
    fprintf(out, ",\"ipv6\":%s,\"ipv6_mode\":\"%s\",\"search\":", net.ipv6_on ? "true" : "false",
            net.ipv6_mode);
    jstr(out, net.search);
    fputs(",\"proxy\":{\"http\":", out);
    jstr(out, proxy.http);
    fputs(",\"https\":", out);
    jstr(out, proxy.https);
    fputs(",\"no_proxy\":", out);
    jstr(out, proxy.no_proxy);
    fprintf(out, "},\"dns_mode\":\"%s\",\"dns\":[", net.dns_mode);
    for (int i = 0; i < net.dns_count; ++i) {
        // The comma goes before each element but the first, so no list ends in one.
        if (i)
            putc(',', out);
        jstr(out, net.dns[i]);
    }
    fputs("],\"dhcp\":{", out);
    // Without a DHCP server the object is still written, as an empty one, so readers find the key
    // either way.
    if (net.dhcp_server[0]) {
        fputs("\"server\":", out);
        jstr(out, net.dhcp_server);
        fprintf(out, ",\"lease_secs\":%d,\"lease_age\":%d", net.lease_secs, net.lease_age);
    }
    fputs("},\"interfaces\":[", out);
    for (int i = 0; i < net.count; ++i) {
        const kv_net_if &e = net.ifs[i];
        if (i)
            putc(',', out);
        fputs("{\"name\":", out);
        jstr(out, e.name);
        fprintf(out, ",\"type\":\"%s\",\"mac\":",
                e.type == 0   ? "loopback"
                : e.type == 2 ? "wifi"
                              : "ethernet");
        jstr(out, e.mac);
        fprintf(out, ",\"admin_up\":%s,\"link\":\"%s\",\"managed\":%s,\"mode\":\"%s\",\"ipv4\":",
                e.admin_up ? "true" : "false", e.link ? "up" : "down", e.managed ? "true" : "false",
                e.mode);
        // A missing IPv4 address is null, whereas a missing gateway further down is an empty
        // string.
        if (e.has_ipv4) {
            fputs("{\"address\":", out);
            jstr(out, e.address);
            fprintf(out, ",\"prefix\":%d,\"netmask\":", e.prefix);
            jstr(out, e.netmask);
            fputs("}", out);
        } else {
            fputs("null", out);
        }
        fputs(",\"gateway\":", out);
        jstr(out, e.gateway);
        fputs(",\"ipv6\":[", out);
        for (int k = 0; k < e.ipv6_count; ++k) {
            if (k)
                putc(',', out);
            jstr(out, e.ipv6[k]);
        }
        fputs("],\"gateway6\":", out);
        jstr(out, e.gateway6);
        fputs(",\"driver\":", out);
        jstr(out, e.driver);
        fputs("}", out);
    }
    fputs("]}\n", out);
}

// Picks the managed card, or failing that the first one that is not loopback; null means there is
// only loopback or nothing. The pointer leads into net.
const kv_net_if *reported_card(const kv_net &net) {
    for (int i = 0; i < net.count; ++i)
        if (net.ifs[i].managed)
            return &net.ifs[i];
    for (int i = 0; i < net.count; ++i)
        if (net.ifs[i].type != 0)
            return &net.ifs[i];
    return nullptr;
}

// Writes the one-line summary into buf and returns 0 for not connected, 1 for a wired connection
// and 2 for Wi-Fi. A null tr leaves the words untranslated.
int kv_net_summary_tr(std::span<char> buf, const char *(*tr)(const char *)) {
    auto t = [tr](const char *s) { return tr ? tr(s) : s; };
    if (buf.empty())
        return 0;
    buf[0] = '\0';
    kv_net net;
    // A failed snapshot and a machine without cards end in the same message.
    const kv_net_if *card = kv_net_status(&net) == KV_NET_OK ? reported_card(net) : nullptr;
    if (!card) {
        snprintf(buf.data(), buf.size(), "%s", t("沒有網路卡"));
        return 0;
    }
    bool wifi = card->type == 2;
    // A translator may hand back the same buffer on every call, so the
    // card word is copied before the next word is translated.
    char word[summary_word_size];
    copy_cut(word, wifi ? "Wi-Fi" : t("有線網路"));
    int connected = wifi ? 2 : 1;
    // Tested before the link, so that a card switched off is reported as off and not as unplugged.
    if (!card->admin_up) {
        snprintf(buf.data(), buf.size(), "%s・%s", word, t("已關閉"));
        return 0;
    }
    if (!card->link) {
        snprintf(buf.data(), buf.size(), "%s・%s", word, t("沒有連線"));
        return 0;
    }
    if (card->has_ipv4) {
        snprintf(buf.data(), buf.size(), "%s・%s・%s", word, t("已連線"), card->address);
        return connected;
    }
    // A link without an IPv4 address already counts as connected in the return value; only the
    // text says the address is still awaited.
    snprintf(buf.data(), buf.size(), "%s・%s", word, t("已連線，取得 IP 位址中…"));
    return connected;
}

int kv_net_summary(std::span<char> buf) {
    return kv_net_summary_tr(buf, nullptr);
}
