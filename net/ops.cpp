// The configuration operations: each change is made on the running system
// first and saved to network.conf only when that succeeded, so that the
// boot-time apply rebuilds what the user saw working.

#include "net_internal.h"

#include "../common/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t nl_reply_size = 512;
constexpr ssize_t nl_reply_min = 36; // header, error number and the echoed header
constexpr size_t dns_cmd_size = 200;
constexpr size_t search_cmd_size = 130;
constexpr size_t search_list_size = 100; // the checked list holds at most 98 characters
constexpr size_t apply_dns_cmd_size = 220;
constexpr size_t old_hostname_size = 80;
constexpr size_t saved_v6_size = 64;
constexpr size_t card_key_count = 4; // mode, addr, gw, up
constexpr size_t card_key_size = 32;

int find_if(std::string_view name, kv_net *net, kv_net_if **out) {
    if (int r = kv_net_status(net))
        return r;
    *out = name.empty() ? nullptr : kv_net_find(net, name);
    return *out ? KV_NET_OK : KV_NET_NO_IF;
}

kavrin::unique_fd inet_socket() {
    return kavrin::unique_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void fill_ifreq(ifreq *ifr, std::string_view name) {
    *ifr = {};
    copy_cut(ifr->ifr_name, name);
}

sockaddr_in v4_sockaddr(uint32_t addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    return sa;
}

int ioctl_flags(std::string_view name, bool up) {
    kavrin::unique_fd fd = inet_socket();
    if (!fd)
        return KV_NET_REFUSED;
    ifreq ifr;
    fill_ifreq(&ifr, name);
    if (ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0)
        return errno == ENODEV ? KV_NET_NO_IF : KV_NET_REFUSED;
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0)
        return errno == EPERM ? KV_NET_NEED_ROOT : KV_NET_REFUSED;
    return KV_NET_OK;
}

int set_addr(std::string_view name, uint32_t addr, int prefix) {
    kavrin::unique_fd fd = inet_socket();
    if (!fd)
        return KV_NET_REFUSED;
    ifreq ifr;
    fill_ifreq(&ifr, name);
    sockaddr_in sa = v4_sockaddr(addr);
    memcpy(&ifr.ifr_addr, &sa, sizeof sa);
    if (ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0)
        return errno == EPERM ? KV_NET_NEED_ROOT : KV_NET_REFUSED;
    sa = v4_sockaddr(htonl(prefix_mask(prefix)));
    memcpy(&ifr.ifr_netmask, &sa, sizeof sa);
    if (ioctl(fd.get(), SIOCSIFNETMASK, &ifr) != 0)
        return KV_NET_REFUSED;
    return KV_NET_OK;
}

int set_gateway(std::string_view gateway) {
    kavrin::unique_fd fd = inet_socket();
    if (!fd)
        return KV_NET_REFUSED;
    rtentry rt{};
    sockaddr_in any = v4_sockaddr(0);
    memcpy(&rt.rt_dst, &any, sizeof any);
    memcpy(&rt.rt_gateway, &any, sizeof any);
    memcpy(&rt.rt_genmask, &any, sizeof any);
    // The old default route goes first; there may be none.
    ioctl(fd.get(), SIOCDELRT, &rt);
    if (gateway.empty())
        return KV_NET_OK;
    uint32_t gw;
    if (!parse_v4(gateway, &gw))
        return KV_NET_INVALID;
    sockaddr_in sa = v4_sockaddr(gw);
    memcpy(&rt.rt_gateway, &sa, sizeof sa);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ioctl(fd.get(), SIOCADDRT, &rt) != 0)
        return errno == EPERM ? KV_NET_NEED_ROOT : KV_NET_REFUSED;
    return KV_NET_OK;
}

// "dns a b c" (or "dns auto") into CMD.
void dns_command(std::span<const std::string_view> dns, std::span<char> cmd) {
    size_t len = copy_cut(cmd, dns.empty() ? "dns auto" : "dns").size();
    for (std::string_view s : dns) {
        int n = snprintf(cmd.data() + len, cmd.size() - len, " %.*s", static_cast<int>(s.size()),
                         s.data());
        if (n < 0 || len + static_cast<size_t>(n) >= cmd.size())
            break;
        len += static_cast<size_t>(n);
    }
    cmd[len] = '\0';
}

int apply_dns(std::span<const std::string_view> dns) {
    char cmd[dns_cmd_size];
    dns_command(dns, cmd);
    return ctl_cmd(cmd);
}

int nl_request(const void *message, size_t length) {
    kavrin::unique_fd fd = nl_open();
    if (!fd)
        return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), message, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) <
        0)
        return errno;
    alignas(nlmsghdr) char reply[nl_reply_size];
    ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
    if (n < nl_reply_min)
        return EIO;
    auto *h = reinterpret_cast<nlmsghdr *>(reply);
    if (h->nlmsg_type != NLMSG_ERROR)
        return EIO;
    return -static_cast<nlmsgerr *>(NLMSG_DATA(h))->error;
}

struct v6_addr_req {
    nlmsghdr h;
    ifaddrmsg a;
    rtattr rta;
    unsigned char addr[16];
};
static_assert(sizeof(v6_addr_req) == 44);

struct v6_gw_req {
    nlmsghdr h;
    rtmsg r;
    rtattr rta;
    unsigned char gw[16];
    rtattr oif_rta;
    int oif;
};
// The gateway request alone, and with the output interface after it.
constexpr size_t v6_gw_req_base = 48;
static_assert(offsetof(v6_gw_req, oif_rta) == v6_gw_req_base);
static_assert(sizeof(v6_gw_req) == v6_gw_req_base + 8);

constexpr unsigned short create_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE;
constexpr unsigned short remove_flags = NLM_F_REQUEST | NLM_F_ACK;

int v6_addr_msg(int type, int ifindex, const unsigned char address[16], int prefix) {
    v6_addr_req req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = static_cast<unsigned short>(type);
    req.h.nlmsg_flags = type == RTM_NEWADDR ? create_flags : remove_flags;
    req.h.nlmsg_seq = 1;
    req.a.ifa_family = AF_INET6;
    req.a.ifa_prefixlen = static_cast<unsigned char>(prefix);
    req.a.ifa_index = static_cast<unsigned>(ifindex);
    req.rta.rta_len = sizeof req.rta + sizeof req.addr;
    req.rta.rta_type = IFA_LOCAL;
    memcpy(req.addr, address, 16);
    return nl_request(&req, sizeof req);
}

// Linux adds a route through a link-local gateway (the usual address of an
// IPv6 router, and one the checks accept) only when the request names the
// card it is reached on, so an added route carries IFINDEX. A removal
// passes 0 and matches on the gateway alone.
int v6_gw_msg(int type, const unsigned char gateway[16], int ifindex) {
    v6_gw_req req{};
    size_t length = ifindex ? sizeof req : v6_gw_req_base;
    req.h.nlmsg_len = static_cast<unsigned>(length);
    req.h.nlmsg_type = static_cast<unsigned short>(type);
    req.h.nlmsg_flags = type == RTM_NEWROUTE ? create_flags : remove_flags;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_INET6;
    req.r.rtm_table = RT_TABLE_MAIN;
    req.r.rtm_protocol = RTPROT_STATIC;
    req.r.rtm_scope = RT_SCOPE_UNIVERSE;
    req.r.rtm_type = RTN_UNICAST;
    req.rta.rta_len = sizeof req.rta + sizeof req.gw;
    req.rta.rta_type = RTA_GATEWAY;
    if (gateway)
        memcpy(req.gw, gateway, 16);
    req.oif_rta.rta_len = sizeof req.oif_rta + sizeof req.oif;
    req.oif_rta.rta_type = RTA_OIF;
    req.oif = ifindex;
    return nl_request(&req, length);
}

void if_key(std::string_view name, const char *suffix, std::span<char> out) {
    snprintf(out.data(), out.size(), "%.*s.%s", static_cast<int>(name.size()), name.data(), suffix);
}

int if_index_of(std::string_view name) {
    char buf[IF_NAMESIZE + 1];
    copy_cut(buf, name);
    return static_cast<int>(if_nametoindex(buf));
}

// Removes the saved static IPv6 address and gateway from the system; the
// caller saves the removal of their keys (forget_keys) with its own change.
void v6_forget_static(std::string_view name) {
    char conf[conf_buf_size], saved[saved_v6_size], gw[saved_v6_size];
    conf_load(conf);
    unsigned char addr[16];
    int prefix;
    int index = if_index_of(name);
    if (conf_get(conf, "ipv6.addr", saved) && split_v6(saved, addr, &prefix, {}) == 0 && index)
        v6_addr_msg(RTM_DELADDR, index, addr, prefix);
    // Linux deletes a gateway route only when the request names its
    // gateway; an all-zero one matches no route, and the old default route
    // would outlive the mode change. The saved gateway is named when it
    // parses.
    unsigned char gw_addr[16];
    if (conf_get(conf, "ipv6.gw", gw))
        v6_gw_msg(RTM_DELROUTE, inet_pton(AF_INET6, gw, gw_addr) == 1 ? gw_addr : nullptr, 0);
}

constexpr conf_change forget_keys[] = {{"ipv6.addr", ""}, {"ipv6.gw", ""}, {"ipv6.if", ""}};

bool is_usable_card(const kv_net_if *e) {
    return e->type != 0 && e->managed;
}

// The card NAME for a change of its addressing. The checks come in the
// order their codes tell the user: the card exists, it is the one the
// kernel uses, and the user may change it.
int find_card_to_change(std::string_view name, kv_net *net, kv_net_if **out) {
    if (int r = find_if(name, net, out))
        return r;
    if (!is_usable_card(*out))
        return KV_NET_INVALID;
    return need_root();
}

// The keys of a card's IPv4 settings: NAME.mode, .addr, .gw and .up.
void card_keys(std::string_view name, char (&keys)[card_key_count][card_key_size]) {
    static constexpr const char *suffixes[card_key_count] = {"mode", "addr", "gw", "up"};
    for (size_t i = 0; i < card_key_count; ++i)
        if_key(name, suffixes[i], keys[i]);
}

// Joins LIST with commas into OUT; a server that does not fit is left out
// whole.
void join_commas(std::span<const std::string_view> list, std::span<char> out) {
    size_t len = 0;
    out[0] = '\0';
    for (size_t i = 0; i < list.size(); ++i) {
        int n = snprintf(out.data() + len, out.size() - len, "%s%.*s", i ? "," : "",
                         static_cast<int>(list[i].size()), list[i].data());
        if (n < 0 || len + static_cast<size_t>(n) >= out.size()) {
            out[len] = '\0';
            return;
        }
        len += static_cast<size_t>(n);
    }
}

} // namespace

int need_root() {
    return geteuid() == 0 ? KV_NET_OK : KV_NET_NEED_ROOT;
}

int kv_net_set_admin(std::string_view name, bool up, std::span<char> msg) {
    kv_net net;
    kv_net_if *e;
    if (int r = find_if(name, &net, &e))
        return r;
    if (e->type == 0)
        return KV_NET_INVALID;
    if (int r = need_root())
        return r;
    char key[card_key_size];
    if_key(name, "up", key);
    const conf_change changes[] = {{key, up ? "" : "0"}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    if (int r = ioctl_flags(name, up))
        return r;
    conf_update(changes);
    return KV_NET_OK;
}

int kv_net_dhcp(std::string_view name, std::span<char> msg) {
    kv_net net;
    kv_net_if *e;
    if (int r = find_card_to_change(name, &net, &e))
        return r;
    char keys[card_key_count][card_key_size];
    card_keys(name, keys);
    conf_change changes[card_key_count];
    for (size_t i = 0; i < card_key_count; ++i)
        changes[i] = {keys[i], ""};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    if (!e->admin_up)
        ioctl_flags(name, true);
    if (int r = ctl_cmd("dhcp"))
        return r;
    conf_update(changes);
    return KV_NET_OK;
}

int kv_net_static(std::string_view name, std::string_view address, std::string_view gateway,
                  std::span<const std::string_view> dns, std::span<char> msg) {
    if (int r = kv_net_check_static(address, gateway, dns, {}))
        return r;
    kv_net net;
    kv_net_if *e;
    if (int r = find_card_to_change(name, &net, &e))
        return r;
    uint32_t addr;
    int prefix;
    split_addr(address, &addr, &prefix, {});

    // The whole change is one rewrite of the settings, so that an
    // interruption leaves the old settings or the new ones, never a mix.
    char keys[card_key_count][card_key_size], value[64], ip[INET_ADDRSTRLEN], list[dns_cmd_size];
    in_addr a{addr};
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    snprintf(value, sizeof value, "%s/%d", ip, prefix);
    join_commas(dns, list);
    card_keys(name, keys);
    const conf_change changes[] = {
        {keys[0], "static"}, {keys[1], value}, {keys[2], gateway}, {keys[3], ""}, {"dns", list},
    };
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    if (!e->admin_up)
        ioctl_flags(name, true);
    if (int r = apply_dns(dns))
        return r;
    if (int r = set_addr(name, addr, prefix))
        return r;
    if (int r = set_gateway(gateway))
        return r;
    conf_update(changes);
    return KV_NET_OK;
}

int kv_net_set_dns(std::span<const std::string_view> dns, std::span<char> msg) {
    if (int r = check_dns_list(dns, {}))
        return r;
    if (int r = need_root())
        return r;
    char list[dns_cmd_size];
    join_commas(dns, list);
    const conf_change changes[] = {{"dns", list}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    if (int r = apply_dns(dns))
        return r;
    conf_update(changes);
    return KV_NET_OK;
}

int kv_net_set_search(std::string_view domains, std::span<char> msg) {
    char list[search_list_size];
    if (int r = check_search(domains, list, msg))
        return r;
    if (int r = need_root())
        return r;
    const conf_change changes[] = {{"search", list}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    char cmd[search_cmd_size];
    snprintf(cmd, sizeof cmd, "search %s", list[0] ? list : "none");
    if (int r = ctl_cmd(cmd))
        return r;
    conf_update(changes);
    return KV_NET_OK;
}

int kv_net_ipv6(std::string_view mode, std::span<char> msg) {
    bool off = mode == "off";
    if (!off && mode != "on" && mode != "auto")
        return KV_NET_USAGE;
    if (int r = need_root())
        return r;
    const conf_change changes[] = {
        forget_keys[0], forget_keys[1], forget_keys[2], {"ipv6", off ? "off" : ""}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    kv_net net;
    bool forgot = false;
    if (kv_net_status(&net) == KV_NET_OK)
        for (int i = 0; i < net.count; ++i)
            if (is_usable_card(&net.ifs[i])) {
                v6_forget_static(net.ifs[i].name);
                forgot = true;
            }
    if (int r = ctl_cmd(off ? "ipv6 off" : "ipv6 on")) {
        if (forgot)
            conf_update(forget_keys);
        return r;
    }
    conf_update(forgot ? std::span<const conf_change>(changes)
                       : std::span<const conf_change>(changes).last(1));
    return KV_NET_OK;
}

int kv_net_ipv6_static(std::string_view name, std::string_view address, std::string_view gateway,
                       std::span<char> msg) {
    if (int r = kv_net_check_ipv6(address, gateway, msg))
        return r;
    kv_net net;
    kv_net_if *e;
    if (int r = find_card_to_change(name, &net, &e))
        return r;
    unsigned char addr[16], gw[16];
    int prefix;
    split_v6(address, addr, &prefix, {});
    bool has_gw = !gateway.empty();
    if (has_gw) {
        char buf[saved_v6_size];
        copy_cut(buf, gateway);
        inet_pton(AF_INET6, buf, gw);
    }
    char text[INET6_ADDRSTRLEN], gw_text[INET6_ADDRSTRLEN] = "", value[saved_v6_size + 8];
    inet_ntop(AF_INET6, addr, text, sizeof text);
    snprintf(value, sizeof value, "%s/%d", text, prefix);
    if (has_gw)
        inet_ntop(AF_INET6, gw, gw_text, sizeof gw_text);
    // Saved once: on a failure after the old address went, what is saved
    // is its removal (and, once IPv6 is on, that of "ipv6").
    const conf_change changes[] = {
        {"ipv6", ""}, {"ipv6.addr", value}, {"ipv6.gw", gw_text}, {"ipv6.if", name}};
    const conf_change forgot_on[] = {forget_keys[0], forget_keys[1], forget_keys[2], {"ipv6", ""}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    v6_forget_static(name);
    if (ctl_cmd("ipv6 on") != 0) {
        conf_update(forget_keys);
        return KV_NET_REFUSED;
    }
    int index = if_index_of(name);
    if (v6_addr_msg(RTM_NEWADDR, index, addr, prefix) != 0) {
        conf_update(forgot_on);
        say(msg, "系統拒絕了這個 IPv6 位址");
        return KV_NET_REFUSED;
    }
    if (has_gw && v6_gw_msg(RTM_NEWROUTE, gw, index) != 0) {
        // The address is not saved, so no later mode change would know to
        // remove it; it goes with the refused change.
        v6_addr_msg(RTM_DELADDR, index, addr, prefix);
        conf_update(forgot_on);
        say(msg, "系統拒絕了這個 IPv6 閘道");
        return KV_NET_REFUSED;
    }
    conf_update(changes);
    return KV_NET_OK;
}

long hosts_rename_text(std::string_view text, std::string_view old_name, std::string_view new_name,
                       std::span<char> out) {
    // Every program finds the loopback address under "localhost"; a machine
    // that still carried that name keeps the entry, and the new name is not
    // put in its place.
    bool renames = old_name != "localhost";
    size_t len = 0;
    auto put = [&](std::string_view s) {
        if (len + s.size() > hosts_text_max || len + s.size() >= out.size())
            return false;
        memcpy(out.data() + len, s.data(), s.size());
        len += s.size();
        return true;
    };
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Cutting a line, or the file, would lose the user's entries; such a
        // file is left as it is.
        if (line.size() > hosts_line_max)
            return -1;
        if (line.starts_with("#")) {
            if (!put(line) || !put("\n"))
                return -1;
            continue;
        }
        size_t line_len = 0;
        bool first = true;
        for (std::string_view rest = line; !rest.empty();) {
            size_t start = rest.find_first_not_of(" \t");
            if (start == std::string_view::npos)
                break;
            rest.remove_prefix(start);
            size_t stop = rest.find_first_of(" \t");
            std::string_view field = rest.substr(0, stop);
            rest = stop == std::string_view::npos ? std::string_view{} : rest.substr(stop);
            if (renames && !first && field == old_name)
                field = new_name;
            line_len += field.size() + (first ? 0 : 1);
            if (line_len > hosts_rebuilt_max)
                return -1;
            if ((!first && !put(" ")) || !put(field))
                return -1;
            first = false;
        }
        if (!put("\n"))
            return -1;
    }
    out[len] = '\0';
    return static_cast<long>(len);
}

size_t machine_conf_text(std::string_view text, std::string_view name, std::span<char> out) {
    size_t len = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.starts_with("hostname=") || len + line.size() + 1 >= out.size())
            continue;
        memcpy(out.data() + len, line.data(), line.size());
        len += line.size();
        out[len++] = '\n';
    }
    int n = snprintf(out.data() + len, out.size() - len, "hostname=%.*s\n",
                     static_cast<int>(name.size()), name.data());
    if (n > 0 && len + static_cast<size_t>(n) < out.size())
        len += static_cast<size_t>(n);
    out[len] = '\0';
    return len;
}

int kv_net_set_hostname(std::string_view name, std::span<char> msg) {
    if (int r = kv_net_check_hostname(name, {}))
        return r;
    if (int r = need_root())
        return r;
    conf_lock lock;
    char path[conf_path_size];
    if (!conf_path("machine.conf", path))
        return KV_NET_REFUSED;
    // As with network.conf, a file longer than what is read is never
    // rewritten from its first part (its other lines belong to other
    // programs), and none is written longer than what is read back; the
    // name is then not changed at all.
    static char machine[machine_read_size + 1];
    static char text[machine_read_size + 128];
    if (!slurp(path, machine))
        machine[0] = '\0';
    size_t len = strlen(machine) < machine_read_size ? machine_conf_text(machine, name, text)
                                                     : machine_read_size;
    if (len >= machine_read_size) {
        say_too_long(msg, "machine.conf", machine_read_size - 1);
        return KV_NET_REFUSED;
    }

    char old[old_hostname_size] = "";
    if (gethostname(old, sizeof old) != 0)
        old[0] = '\0';
    old[sizeof old - 1] = '\0';
    if (sethostname(name.data(), name.size()) != 0)
        return errno == EPERM ? KV_NET_NEED_ROOT : KV_NET_REFUSED;

    char line[old_hostname_size + 2];
    snprintf(line, sizeof line, "%.*s\n", static_cast<int>(name.size()), name.data());
    write_file_atomic(hostname_path, line, 0644);

    // One byte more than the limit tells a file that does not fit.
    static char hosts[hosts_read_size + 1];
    static char rebuilt[hosts_text_max + 1];
    if (old[0] && slurp(hosts_path, hosts) && strlen(hosts) < hosts_read_size) {
        long len = hosts_rename_text(hosts, old, name, rebuilt);
        if (len >= 0)
            write_file_atomic(hosts_path, std::string_view(rebuilt, static_cast<size_t>(len)),
                              0644);
    }

    if (write_file_atomic(path, std::string_view(text, len), 0644) != 0)
        return KV_NET_REFUSED;
    return KV_NET_OK;
}

int kv_net_apply() {
    char conf[conf_buf_size];
    conf_load(conf);
    if (!conf[0])
        return KV_NET_OK;
    kv_net net;
    if (kv_net_status(&net) != KV_NET_OK)
        return KV_NET_REFUSED;
    int result = KV_NET_OK;
    char value[conf_buf_size];
    if (conf_get(conf, "ipv6", value) && strcmp(value, "off") == 0)
        ctl_cmd("ipv6 off");

    for (int i = 0; i < net.count; ++i) {
        const kv_net_if &e = net.ifs[i];
        if (e.type == 0)
            continue;
        char key[card_key_size];
        if_key(e.name, "up", key);
        if (conf_get(conf, key, value) && strcmp(value, "0") == 0) {
            ioctl_flags(e.name, false);
            continue;
        }
        if_key(e.name, "mode", key);
        if (!e.managed || !conf_get(conf, key, value) || strcmp(value, "static") != 0)
            continue;
        char addr_text[64], gw[64] = "";
        if_key(e.name, "addr", key);
        if (!conf_get(conf, key, addr_text))
            continue;
        if_key(e.name, "gw", key);
        conf_get(conf, key, gw);
        uint32_t addr;
        int prefix;
        if (split_addr(addr_text, &addr, &prefix, {}) != 0) {
            result = KV_NET_REFUSED;
            continue;
        }
        // A card that is down would take the address but never use it; as
        // a static change does, it is brought up first.
        if (!e.admin_up)
            ioctl_flags(e.name, true);
        if (set_addr(e.name, addr, prefix) || set_gateway(gw))
            result = KV_NET_REFUSED;
    }

    if (conf_get(conf, "search", value) && value[0]) {
        // The saved list goes to the kernel as a command; a hand-edited
        // file must not be able to slip anything else into it.
        char list[search_list_size], cmd[search_cmd_size];
        if (check_search(value, list, {}) != 0 || !list[0])
            result = KV_NET_REFUSED;
        else if (snprintf(cmd, sizeof cmd, "search %s", list) < 0 || ctl_cmd(cmd) != 0)
            result = KV_NET_REFUSED;
    }

    char v6[saved_v6_size], v6if[32], v6gw[saved_v6_size];
    if (conf_get(conf, "ipv6.addr", v6) && conf_get(conf, "ipv6.if", v6if) &&
        kv_net_find(&net, v6if)) {
        unsigned char addr[16], gw[16];
        int prefix;
        int index = if_index_of(v6if);
        if (split_v6(v6, addr, &prefix, {}) == 0 &&
            v6_addr_msg(RTM_NEWADDR, index, addr, prefix) != 0)
            result = KV_NET_REFUSED;
        if (conf_get(conf, "ipv6.gw", v6gw) && inet_pton(AF_INET6, v6gw, gw) == 1 &&
            v6_gw_msg(RTM_NEWROUTE, gw, index) != 0)
            result = KV_NET_REFUSED;
    }

    kv_net_proxy proxy;
    kv_net_proxy_get(&proxy);
    if (proxy.enabled && proxy_write_files(&proxy) != 0)
        result = KV_NET_REFUSED;

    if (conf_get(conf, "dns", value) && value[0]) {
        std::string_view servers[kv_net_max_dns + 1];
        size_t n = 0;
        bool too_many = false;
        for (std::string_view rest = value; !rest.empty();) {
            size_t comma = rest.find(',');
            if (n == std::size(servers))
                too_many = true;
            else
                servers[n++] = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        std::span<const std::string_view> list(servers, n);
        char cmd[apply_dns_cmd_size];
        if (too_many || check_dns_list(list, {}) != 0)
            return KV_NET_REFUSED;
        dns_command(list, cmd);
        if (ctl_cmd(cmd) != 0)
            return KV_NET_REFUSED;
    }
    return result;
}
