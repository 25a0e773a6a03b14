// The connectivity test: walks from the card and its address through the
// router and name resolution to a web server, and explains the first broken
// link. It builds its own ICMP echo, DNS query and HTTP request on plain
// sockets, and every wait is a bounded poll.

#include "net_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// With one wait per ping, a silent gateway costs about three seconds.
constexpr int ping_count = 3;
constexpr int ping_wait_ms = 1000;
constexpr int dns_wait_ms = 1500;
// Two sends of 1500 ms each bound a silent server to about three seconds.
constexpr int dns_sends = 2;
constexpr size_t dns_reply_size = 1500;
constexpr size_t dns_header_size = 12;
constexpr size_t dns_label_max = 63;
constexpr int http_connect_ms = 6000;
constexpr int http_reply_ms = 6000;
constexpr size_t http_read_max = 63;
// Where the code starts in a status line: "HTTP/1.1 " is nine characters long.
constexpr size_t http_status_at = 9;

// Indexed by the number that kv_net_test passes to new_step, so the order here is the order of the
// test.
const char *const step_names[] = {
    "網路卡與 IP 位址",
    "連到路由器（閘道）",
    "網域名稱解析（DNS）",
    "連到網站（HTTP）",
};

// Waits until FD is ready for EVENTS or DEADLINE (a monotonic_ms time) passes.
bool wait_for(int fd, short events, long deadline) {
    for (;;) {
        // The time left is worked out anew on each turn, so an interrupting signal neither ends
        // the wait early nor stretches it past the deadline.
        long left = deadline - monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A poll result above zero can also mean an error or a hangup on the socket, so callers
        // learn what happened from the recv or getsockopt that follows.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Appends a step and returns it for filling in. The count is not checked against the size of the
// array, so a new call in kv_net_test needs room in the report.
kv_net_test_step *new_step(kv_net_test_report *out, int index) {
    kv_net_test_step *s = &out->steps[out->count++];
    copy_cut(s->name, step_names[index]);
    // Marks the step as undecided until the test sets 1 or 0.
    s->ok = -1;
    return s;
}

// ADDR is already in network byte order, as parse_v4 and dns_answer deliver it; PORT is in host
// order and converted here.
sockaddr_in v4_to(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    return sa;
}

// Pings GATEWAY; the time from a send to its reply, or -1.
int ping_gateway(uint32_t gateway) {
    // A datagram ICMP socket needs no raw socket rights, but the system may still refuse it. That
    // returns -1, the same value as silence.
    kavrin::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd)
        return -1;
    sockaddr_in to = v4_to(gateway, 0);
    for (int seq = 1; seq <= ping_count; ++seq) {
        unsigned char req[icmp_echo_size];
        icmp_echo(static_cast<uint16_t>(seq), req);
        long sent = monotonic_ms();
        if (sendto(fd.get(), req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) <
            0) {
            // With no route to the gateway further pings would fail alike. Other send errors move
            // on to the next try.
            if (errno == ENETUNREACH || errno == EHOSTUNREACH)
                return -1;
            continue;
        }
        long deadline = sent + ping_wait_ms;
        // Packets that are not a reply are read and dropped under the same deadline, so they
        // cannot lengthen the wait.
        while (wait_for(fd.get(), POLLIN, deadline)) {
            unsigned char reply[256];
            ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
            // Eight bytes are a full ICMP header, and type 0 is an echo reply.
            if (n >= 8 && reply[0] == 0)
                return static_cast<int>(monotonic_ms() - sent);
        }
    }
    return -1;
}

// Keeps a server that replied without an address apart from one that stayed silent; kv_net_test
// words its advice by this difference.
enum class dns_result { address, not_found, no_answer };

// Asks SERVER for HOST's address.
dns_result ask_server(uint32_t server, std::string_view host, uint32_t *addr) {
    // The low 16 bits of process number and clock, so that queries from separate runs are unlikely
    // to share a number.
    uint16_t id = static_cast<uint16_t>((getpid() ^ monotonic_ms()) & 0xffff);
    unsigned char query[dns_query_max];
    size_t len = dns_query(host, id, query);
    // A host that cannot be put into a query, such as "a..b", ends here with no_answer before any
    // socket is opened.
    if (len == 0)
        return dns_result::no_answer;
    kavrin::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return dns_result::no_answer;
    // A connected socket takes replies from the server asked alone.
    sockaddr_in to = v4_to(server, 53);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return dns_result::no_answer;
    // Both sends carry the same query and id, so a late reply to the first still counts during the
    // second wait.
    for (int i = 0; i < dns_sends; ++i) {
        if (send(fd.get(), query, len, 0) < 0)
            return dns_result::no_answer;
        long deadline = monotonic_ms() + dns_wait_ms;
        while (wait_for(fd.get(), POLLIN, deadline)) {
            unsigned char reply[dns_reply_size];
            ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
            // A refusal (port unreachable) ends this wait at once.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            // Drops what is too short for a header or carries another id and goes on waiting. A
            // recv that returned -1 for a passing reason ends up here as well, so N is known to be
            // positive below.
            if (n < static_cast<ssize_t>(dns_header_size) || reply[0] != (id >> 8) ||
                reply[1] != (id & 0xff))
                continue;
            std::span<const unsigned char> r(reply, static_cast<size_t>(n));
            // The first reply with the right id settles the matter for this server, with or
            // without an address in it.
            return dns_answer(r, addr) ? dns_result::address : dns_result::not_found;
        }
    }
    return dns_result::no_answer;
}

// The status of the web server at ADDR, 0 when none answered.
int http_head(uint32_t addr, std::string_view host) {
    kavrin::unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return 0;
    sockaddr_in to = v4_to(addr, 80);
    // On a non-blocking socket EINPROGRESS is the usual start of a connect and not a failure.
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS)
        return 0;
    if (!wait_for(fd.get(), POLLOUT, monotonic_ms() + http_connect_ms))
        return 0;
    int err = 0;
    socklen_t err_len = sizeof err;
    // A refused connect also makes the socket writable, so only SO_ERROR tells whether the
    // connection stands.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0)
        return 0;
    // A host that was found by name fits a query, so it fits here too.
    char request[dns_query_max + 128];
    // HTTP/1.0 with "Connection: close" and HEAD keep the reply to its headers. The precision is
    // needed because HOST is a view and may not be terminated.
    int n = snprintf(request, sizeof request,
                     "HEAD / HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: kavrin-net\r\nConnection: "
                     "close\r\n\r\n",
                     static_cast<int>(host.size()), host.data());
    if (n < 0 || static_cast<size_t>(n) >= sizeof request)
        return 0;
    // MSG_NOSIGNAL turns a connection closed by the server into an error here; without it SIGPIPE
    // could end the process. A partial send counts as a failure too.
    if (send(fd.get(), request, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
        return 0;
    // The status line may come in pieces; the wait for it stays one bound.
    char reply[http_read_max + 1];
    size_t got = 0;
    long deadline = monotonic_ms() + http_reply_ms;
    // Reads until 13 bytes are in, enough for "HTTP/1.1 200 ", which is also the least http_status
    // accepts. A server that closes sooner ends the loop, and the short text gives 0.
    while (got < http_status_at + 4 && wait_for(fd.get(), POLLIN, deadline)) {
        ssize_t r = recv(fd.get(), reply + got, http_read_max - got, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return http_status(std::string_view(reply, got));
}

// Any mode other than "static" is shown as DHCP.
std::string_view mode_word(const kv_net_if &e) {
    return strcmp(e.mode, "static") == 0 ? "手動" : "DHCP";
}

// Marks step S failed with the summary FORMAT; the result of a test that
// stopped there.
__attribute__((format(printf, 3, 4))) int fail(kv_net_test_report *out, kv_net_test_step *s,
                                               const char *format, ...) {
    s->ok = 0;
    va_list ap;
    va_start(ap, format);
    vsay(out->summary, format, ap);
    va_end(ap);
    return KV_NET_TEST_FAILED;
}

} // namespace

// The Internet checksum: adds the data as big-endian 16-bit words and returns the complement of
// the sum. An odd last byte counts as the high half of a word with zero below it.
uint16_t inet_checksum(std::span<const unsigned char> data) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (data.size() % 2)
        sum += static_cast<uint32_t>(data.back() << 8);
    // Folds the carries back into the low 16 bits, and repeats because a fold can carry again.
    // 0x19e98 becomes 0x9e98 + 1 = 0x9e99, whose complement is 0x6166.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// Builds an echo request with the sequence number in network order. On a Linux datagram ICMP
// socket the kernel puts its own identifier in place of the two bytes set here.
void icmp_echo(uint16_t sequence, unsigned char (&out)[icmp_echo_size]) {
    static constexpr unsigned char payload[8] = {'k', 'a', 'v', 'r', 'i', 'n', 0, 0};
    memset(out, 0, sizeof out);
    out[0] = 8; // echo request
    out[4] = 'K';
    out[5] = 'V';
    out[6] = static_cast<unsigned char>(sequence >> 8);
    out[7] = static_cast<unsigned char>(sequence & 0xff);
    memcpy(out + 8, payload, sizeof payload);
    // The checksum field must still be zero at this point, as the memset left it, and all other
    // bytes must be final. For sequence 1 the sum is 0x6166, stored as 0x61 and 0x66.
    uint16_t sum = inet_checksum(out);
    out[2] = static_cast<unsigned char>(sum >> 8);
    out[3] = static_cast<unsigned char>(sum & 0xff);
}

// Writes a query for the IPv4 address of HOST and returns its length, or 0 when HOST cannot be
// encoded or OUT is smaller than dns_query_max. After a 0 the buffer may hold a partial query, so
// callers must look at the length.
size_t dns_query(std::string_view host, uint16_t id, std::span<unsigned char> out) {
    if (out.size() < dns_query_max)
        return 0;
    size_t len = 0;
    // The bound is dns_query_max and not the size of OUT, which the test above has shown to be at
    // least that large.
    auto put = [&](unsigned char c) {
        if (len >= dns_query_max)
            return false;
        out[len++] = c;
        return true;
    };
    // The id, then the flag that asks the server to recurse, then a count of one question and zero
    // for the three other sections.
    const unsigned char header[dns_header_size] = {static_cast<unsigned char>(id >> 8),
                                                   static_cast<unsigned char>(id & 0xff),
                                                   0x01,
                                                   0x00,
                                                   0,
                                                   1,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0};
    for (unsigned char c : header)
        put(c);
    // One trailing dot names the root and is allowed.
    if (host.ends_with('.'))
        host.remove_suffix(1);
    if (host.empty())
        return 0;
    // Each label goes out with its length in front: "a.bc" becomes 1 a 2 b c. An empty label, as
    // in "a..b", is refused, because a zero length would end the name early.
    for (std::string_view rest = host;;) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.size() > dns_label_max)
            return 0;
        if (!put(static_cast<unsigned char>(label.size())))
            return 0;
        for (char c : label)
            if (!put(static_cast<unsigned char>(c)))
                return 0;
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    // The zero byte that ends the name, then type 1 (A) and class 1 (IN), two bytes each.
    for (unsigned char c : {0, 0, 1, 0, 1})
        if (!put(c))
            return 0;
    return len;
}

// Finds the first A record in REPLY and copies its address, still in network byte order, to ADDR.
// When it returns false ADDR is untouched. Each advance is checked against the end of the reply,
// since the lengths come from the packet.
bool dns_answer(std::span<const unsigned char> reply, uint32_t *addr) {
    if (reply.size() < dns_header_size)
        return false;
    size_t at = dns_header_size;
    // Skips one name: a compression pointer (never followed, so a loop of
    // pointers cannot trap the walk) or labels up to the zero byte.
    auto skip_name = [&]() {
        while (at < reply.size()) {
            unsigned char len = reply[at];
            // The two top bits mark a pointer, which takes two bytes and always ends the name.
            if (len >= 0xc0) {
                at += 2;
                return at <= reply.size();
            }
            ++at;
            if (len == 0)
                return true;
            at += len;
        }
        return false;
    };
    // Passes over the one question that dns_query sends: its name, then two bytes of type and two
    // of class.
    if (!skip_name() || (at += 4) > reply.size())
        return false;
    unsigned answers = static_cast<unsigned>(reply[6] << 8 | reply[7]);
    for (unsigned i = 0; i < answers; ++i) {
        // After its name a record has ten fixed bytes: type, class, a four-byte lifetime and the
        // data length. Their presence is checked before any is read.
        if (!skip_name() || at + 10 > reply.size())
            return false;
        unsigned type = static_cast<unsigned>(reply[at] << 8 | reply[at + 1]);
        size_t data_len = static_cast<size_t>(reply[at + 8] << 8 | reply[at + 9]);
        at += 10;
        // AT is at most the size here, so the subtraction cannot wrap.
        if (data_len > reply.size() - at)
            return false;
        // Other records are stepped over by their length, so an alias (CNAME) ahead of the address
        // does not stop the search.
        if (type == 1 && data_len == 4) {
            memcpy(addr, reply.data() + at, 4);
            return true;
        }
        at += data_len;
    }
    return false;
}

// Returns 0 when the text is too short, is not HTTP or has no digit where the code should start;
// http_head passes that on as no answer. "HTTP/1.1 200 OK" gives 200.
int http_status(std::string_view reply) {
    if (reply.size() <= http_status_at + 3 || !reply.starts_with("HTTP/"))
        return 0;
    // The number as it stands, bounded so that no digit run can overflow.
    int status = 0;
    // At most nine digits are read, so the largest result is 999999999, which fits an int.
    for (size_t i = http_status_at; i < reply.size() && i < http_status_at + 9; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            break;
        status = status * 10 + (reply[i] - '0');
    }
    return status;
}

// Runs the four steps in order and stops at the first failure that makes the rest pointless.
// KV_NET_OK and out->ok = 1 come only from the very end. The report holds the steps that were
// started, so a caller must go by its count.
int kv_net_test(kv_net_test_report *out, std::string_view host) {
    *out = {};
    // The host is asked for whole: a name cut short could be someone
    // else's, and the test would report on the wrong server.
    if (host.empty())
        host = kv_net_test_default_host;
    // HOST is a view and is printed with an explicit length throughout.
    const int host_len = static_cast<int>(host.size());

    kv_net net;
    if (kv_net_status(&net) != KV_NET_OK) {
        copy_cut(out->summary, "讀不到網路狀態");
        return KV_NET_TEST_FAILED;
    }

    kv_net_test_step *s = new_step(out, 0);
    // The checks below go from the most basic cause to the least: card, switched on, link,
    // address. The user is then told the cause and not its consequence, as a card that is off has
    // no link either.
    const kv_net_if *card = reported_card(net);
    if (!card) {
        say(s->detail, "這台電腦沒有網路卡");
        return fail(out, s, "沒有網路卡：確認虛擬機器或電腦有接上網路卡");
    }
    if (!card->admin_up) {
        say(s->detail, "%s 被關閉了", card->name);
        return fail(out, s, "網路卡 %s 是關閉的：到「網路」開啟它", card->name);
    }
    if (!card->link) {
        say(s->detail, "%s 沒有連線（網路線沒插好或沒連上基地台）", card->name);
        return fail(out, s, "%s 沒有連線：檢查網路線、交換器或虛擬機器的網路卡「已連接網路線」選項",
                    card->name);
    }
    if (!card->has_ipv4) {
        say(s->detail, "%s 還沒有 IP 位址（%s）", card->name,
            strcmp(card->mode, "dhcp") == 0 ? "還在向 DHCP 伺服器要位址" : "尚未設定");
        return fail(out, s, "沒有 IP 位址：路由器的 DHCP 沒有回應時，改用「手動」設定固定位址");
    }
    s->ok = 1;
    std::string_view mode = mode_word(*card);
    say(s->detail, "%s：%s/%d（%.*s）", card->name, card->address, card->prefix,
        static_cast<int>(mode.size()), mode.data());

    s = new_step(out, 1);
    uint32_t gateway;
    // Without a usable gateway the test ends here, unlike a gateway that is set but does not
    // answer the ping.
    if (!card->gateway[0] || !parse_v4(card->gateway, &gateway)) {
        say(s->detail, "沒有設定閘道，只能連同一個網段的電腦");
        return fail(out, s, "沒有閘道（路由器）位址：手動設定時要填「閘道」");
    }
    int ms = ping_gateway(gateway);
    if (ms >= 0) {
        s->ok = 1;
        s->ms = ms;
        say(s->detail, "閘道 %s 回應 %d ms", card->gateway, ms);
    } else {
        // A router may simply ignore pings; the next steps tell more.
        s->ok = 0;
        say(s->detail, "閘道 %s 沒有回應", card->gateway);
        say(out->summary, "連不到路由器 %s：位址或閘道可能填錯，或路由器沒開", card->gateway);
    }

    s = new_step(out, 2);
    if (net.dns_count == 0) {
        say(s->detail, "沒有 DNS 伺服器");
        return fail(out, s, "沒有 DNS 伺服器：在「網路」的 DNS 欄位填 8.8.8.8 或路由器的位址");
    }
    long dns_start = monotonic_ms();
    bool answered = false;
    uint32_t addr = 0;
    const char *by = nullptr;
    // Asks the servers in turn and stops at the first address. A server that does not know the
    // name does not end the loop, since the next one may know it.
    for (int i = 0; i < net.dns_count && !by; ++i) {
        uint32_t server;
        // Servers with an IPv6 address are passed over, as ask_server speaks IPv4 only.
        if (strchr(net.dns[i], ':') || !parse_v4(net.dns[i], &server))
            continue;
        dns_result r = ask_server(server, host, &addr);
        if (r == dns_result::address)
            by = net.dns[i];
        else if (r == dns_result::not_found)
            answered = true;
    }
    // The time for the whole loop, including waits for servers that stayed silent before one
    // answered.
    s->ms = static_cast<int>(monotonic_ms() - dns_start);
    char addr_text[INET_ADDRSTRLEN] = "";
    // Tested before the case of silence: a single server that replied shows that DNS is reachable,
    // so the name is the thing to check.
    if (!by && answered) {
        say(s->detail, "DNS 伺服器有回應，但找不到「%.*s」", host_len, host.data());
        return fail(out, s, "網域名稱查不到：確認網址拼對了");
    }
    if (!by) {
        say(s->detail, "DNS 伺服器 %s 沒有回應", net.dns[0]);
        return fail(out, s, "DNS 伺服器 %s 沒有回應：換一個 DNS（例如 8.8.8.8）再試", net.dns[0]);
    }
    in_addr a{addr};
    inet_ntop(AF_INET, &a, addr_text, sizeof addr_text);
    s->ok = 1;
    say(s->detail, "%.*s → %s（由 %s 回答，%d ms）", host_len, host.data(), addr_text, by, s->ms);

    s = new_step(out, 3);
    long http_start = monotonic_ms();
    int status = http_head(addr, host);
    s->ms = static_cast<int>(monotonic_ms() - http_start);
    // Any status at all proves that the web server was reached, so a 404 or 503 still passes and
    // only changes the wording of the detail below.
    if (status == 0) {
        say(s->detail, "連不上 %.*s（%s:80）", host_len, host.data(), addr_text);
        return fail(out, s, "名稱查得到但連不上網站：防火牆、代理伺服器或上游網路可能擋住了");
    }
    s->ok = 1;
    if (status >= 200 && status <= 399)
        say(s->detail, "http://%.*s/ 回應 %d（%d ms）", host_len, host.data(), status, s->ms);
    else
        say(s->detail, "http://%.*s/ 有回應（狀態 %d）", host_len, host.data(), status);
    out->ok = 1;
    copy_cut(out->summary, "網路正常：可以連到網際網路");
    return KV_NET_OK;
}
