// Validation of every value a user can type, each refusal explained in one
// sentence. Nothing here touches the system.

#include "net_internal.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// Inputs longer than these are refused outright; they bound the texts the
// messages quote.
constexpr size_t addr_input_max = 63;
// Also sizes the buffer in parse_v6, so the two limits move together.
constexpr size_t v6_input_max = 79;
constexpr size_t hostname_max = 63;
constexpr size_t search_input_max = 159;
constexpr size_t search_domain_max = 63;
constexpr int search_domains_max = 3;
constexpr size_t search_joined_max = 98;
// The refusal text in check_dns_list spells out the 3, so a change here needs a change there too.
constexpr size_t dns_servers_max = 3;
constexpr size_t proxy_url_max = 190;
constexpr size_t no_proxy_max = 190;

// ASCII ranges only, independent of the locale. The bytes of a UTF-8 letter or ideograph fall
// outside all three ranges whether char is signed or not, so such text is refused.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The empty string is not a number, and neither a sign nor a space passes, so "+24" and " 24" both
// fail.
bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The decimal value of S when it is all digits and at most MAX, else -1.
long decimal(std::string_view s, long max) {
    if (!all_digits(s))
        return -1;
    long v = 0;
    // MAX is tested after each digit, so V stays near MAX and a long run of digits cannot overflow
    // it. Leading zeros do no harm: "024" gives 24.
    for (char c : s) {
        v = v * 10 + (c - '0');
        if (v > max)
            return -1;
    }
    return v;
}

// Writes 16 bytes in network order. The length is tested before the copy so that a long text is
// refused and not judged by its beginning; the copy is there because inet_pton needs a terminated
// string.
bool parse_v6(std::string_view text, unsigned char out[16]) {
    char buf[v6_input_max + 1];
    if (text.size() > v6_input_max)
        return false;
    copy_cut(buf, text);
    return inet_pton(AF_INET6, buf, out) == 1;
}

int bits_of(uint32_t mask) {
    int n = 0;
    for (; mask & 0x80000000u; mask <<= 1)
        ++n;
    return n;
}

} // namespace

// The mask for a prefix length, in host byte order: 24 shifts by 8 and gives 0xffffff00. The ends
// are handled apart because shifting a 32-bit value by 32 is undefined, which is what prefix 0
// would ask for.
uint32_t prefix_mask(int prefix) {
    if (prefix <= 0)
        return 0;
    if (prefix >= 32)
        return 0xffffffffu;
    return 0xffffffffu << (32 - prefix);
}

// The result is in network byte order, so callers apply ntohl before any arithmetic. OUT may be
// null when only the verdict matters, and it is left alone when the text is refused.
bool parse_v4(std::string_view text, uint32_t *out) {
    char buf[16];
    if (text.empty() || text.size() >= sizeof buf)
        return false;
    copy_cut(buf, text);
    in_addr a;
    if (inet_pton(AF_INET, buf, &a) != 1)
        return false;
    if (out)
        *out = a.s_addr;
    return true;
}

// Splits "address/prefix", where the part after the slash is a length or a dotted mask. ADDR comes
// back in network byte order. Both outputs are written only on success; a refusal puts its reason
// in MSG.
int split_addr(std::string_view text, uint32_t *addr, int *prefix, std::span<char> msg) {
    if (text.empty() || text.size() > addr_input_max) {
        say(msg, "請輸入 IP 位址與網路前置長度，例如 192.168.1.20/24");
        return KV_NET_INVALID;
    }
    size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        say(msg, "IP 位址要加上網路前置長度，例如 192.168.1.20/24");
        return KV_NET_INVALID;
    }
    std::string_view ip = text.substr(0, slash), tail = text.substr(slash + 1);
    long p = decimal(tail, 32);
    if (p < 1) {
        uint32_t mask;
        if (!parse_v4(tail, &mask)) {
            say(msg, "網路前置長度要是 1 到 32 的數字（例如 24），或像 255.255.255.0 的遮罩");
            return KV_NET_INVALID;
        }
        uint32_t m = ntohl(mask);
        int bits = bits_of(m);
        if (m == 0 || prefix_mask(bits) != m) {
            say(msg, "子網路遮罩「%.*s」不正確（必須是連續的 1，例如 255.255.255.0）",
                static_cast<int>(tail.size()), tail.data());
            return KV_NET_INVALID;
        }
        p = bits;
    }
    if (!parse_v4(ip, addr)) {
        say(msg, "IP 位址「%.*s」不正確（要像 192.168.1.20）", static_cast<int>(ip.size()),
            ip.data());
        return KV_NET_INVALID;
    }
    *prefix = static_cast<int>(p);
    return 0;
}

// An empty list passes. The first bad entry ends the check, so MSG names that one alone.
int check_dns_list(std::span<const std::string_view> dns, std::span<char> msg) {
    if (dns.size() > dns_servers_max) {
        say(msg, "最多只能設定 3 個 DNS 伺服器");
        return KV_NET_INVALID;
    }
    for (size_t i = 0; i < dns.size(); ++i) {
        std::string_view s = dns[i];
        int len = static_cast<int>(s.size());
        uint32_t a;
        if (!parse_v4(s, &a)) {
            say(msg, "DNS 伺服器「%.*s」不是正確的 IPv4 位址（例如 8.8.8.8）", len, s.data());
            return KV_NET_INVALID;
        }
        uint32_t h = ntohl(a);
        unsigned first = h >> 24;
        if (h == 0 || h == 0xffffffffu || first == 127 || (first >= 224 && first <= 239)) {
            say(msg, "DNS 伺服器「%.*s」不能用（不是一般的單點位址）", len, s.data());
            return KV_NET_INVALID;
        }
        // Compares the text with the earlier entries only, which is enough to meet each pair once.
        for (size_t j = 0; j < i; ++j)
            if (dns[j] == s) {
                say(msg, "DNS 伺服器「%.*s」重複了", len, s.data());
                return KV_NET_INVALID;
            }
    }
    return 0;
}

int kv_net_check_dns(std::span<const std::string_view> dns, std::span<char> msg) {
    return check_dns_list(dns, msg);
}

// Checks go from the address to the gateway to the DNS list, and the later ones build on the
// earlier: the gateway is judged against the address and mask already accepted.
int kv_net_check_static(std::string_view address, std::string_view gateway,
                        std::span<const std::string_view> dns, std::span<char> msg) {
    uint32_t a;
    int prefix;
    if (int r = split_addr(address, &a, &prefix, msg))
        return r;
    // Host byte order from here on, so that the top byte is the first number of the address and
    // the mask lines up.
    uint32_t h = ntohl(a), mask = prefix_mask(prefix);
    unsigned first = h >> 24;
    if (first == 0 || first == 127 || first >= 224) {
        say(msg, "這個 IP 位址不能當成電腦的位址（0.x、127.x、多點傳播與保留位址）");
        return KV_NET_INVALID;
    }
    // A /31 or /32 has no network or broadcast address to avoid. Without this limit every /31 and
    // /32 would be refused, as the host part there is always all zeros or all ones.
    if (prefix <= 30) {
        if ((h & ~mask) == 0) {
            say(msg, "這個位址是整個網段的「網路位址」，請換一個（例如最後一段不要是 0）");
            return KV_NET_INVALID;
        }
        if ((h & ~mask) == ~mask) {
            say(msg, "這個位址是整個網段的「廣播位址」，請換一個（例如最後一段不要是 255）");
            return KV_NET_INVALID;
        }
    }
    // An empty gateway means none is wanted and is accepted.
    if (!gateway.empty()) {
        uint32_t g;
        if (!parse_v4(gateway, &g)) {
            say(msg, "閘道（路由器）位址「%.*s」不正確", static_cast<int>(gateway.size()),
                gateway.data());
            return KV_NET_INVALID;
        }
        uint32_t gh = ntohl(g);
        if (gh == h) {
            say(msg, "閘道不能和這台電腦的 IP 位址一樣");
            return KV_NET_INVALID;
        }
        if ((gh & mask) != (h & mask)) {
            say(msg, "閘道 %.*s 不在這個網段裡（%.*s）：電腦找不到路由器，會完全連不上網路",
                static_cast<int>(gateway.size()), gateway.data(), static_cast<int>(address.size()),
                address.data());
            return KV_NET_INVALID;
        }
        if (prefix <= 30 && ((gh & ~mask) == 0 || (gh & ~mask) == ~mask)) {
            say(msg, "閘道位址不能是網段的網路位址或廣播位址");
            return KV_NET_INVALID;
        }
    }
    return check_dns_list(dns, msg);
}

// The IPv6 counterpart of split_addr, but the part after the slash must be a number: there is no
// mask form.
int split_v6(std::string_view text, unsigned char addr[16], int *prefix, std::span<char> msg) {
    size_t slash = text.find('/');
    if (text.empty() || text.size() > v6_input_max || slash == std::string_view::npos) {
        say(msg, "請輸入 IPv6 位址與前置長度，例如 fd00::5/64");
        return KV_NET_INVALID;
    }
    long p = decimal(text.substr(slash + 1), 128);
    if (p < 1) {
        say(msg, "IPv6 前置長度要是 1 到 128 的數字（例如 64）");
        return KV_NET_INVALID;
    }
    std::string_view ip = text.substr(0, slash);
    if (!parse_v6(ip, addr)) {
        say(msg, "IPv6 位址「%.*s」不正確（例如 fd00::5）", static_cast<int>(ip.size()), ip.data());
        return KV_NET_INVALID;
    }
    *prefix = static_cast<int>(p);
    return 0;
}

int kv_net_check_ipv6(std::string_view address, std::string_view gateway, std::span<char> msg) {
    unsigned char a[16];
    int prefix;
    // The prefix is parsed for its range alone; nothing below uses it.
    if (int r = split_v6(address, a, &prefix, msg))
        return r;
    static constexpr unsigned char zero[16] = {};
    static constexpr unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Refuses ::, ::1 and everything that starts with ff, the multicast range.
    if (memcmp(a, zero, 16) == 0 || memcmp(a, loop, 16) == 0 || a[0] == 0xff) {
        say(msg, "這個 IPv6 位址不能當成電腦的位址（未指定、迴圈或多點傳播位址）");
        return KV_NET_INVALID;
    }
    if (gateway.empty())
        return 0;
    unsigned char g[16];
    // The gateway is plain, without a prefix, and is not compared with the network of the address,
    // so a link-local router such as fe80::1 is accepted.
    if (!parse_v6(gateway, g)) {
        say(msg, "IPv6 閘道「%.*s」不正確", static_cast<int>(gateway.size()), gateway.data());
        return KV_NET_INVALID;
    }
    if (memcmp(g, zero, 16) == 0 || g[0] == 0xff) {
        say(msg, "IPv6 閘道不能是未指定或多點傳播位址");
        return KV_NET_INVALID;
    }
    return 0;
}

// Accepts a single label, so a dot is refused too. The empty case must come first, because front()
// and back() below are undefined on an empty view.
int kv_net_check_hostname(std::string_view name, std::span<char> msg) {
    if (name.empty()) {
        say(msg, "電腦名稱不能空白");
        return KV_NET_INVALID;
    }
    if (name.size() > hostname_max) {
        say(msg, "電腦名稱太長了（最多 63 個字元）");
        return KV_NET_INVALID;
    }
    if (name.front() == '-' || name.back() == '-') {
        say(msg, "電腦名稱不能以連字號（-）開頭或結尾");
        return KV_NET_INVALID;
    }
    for (char c : name)
        if (!is_alnum(c) && c != '-') {
            say(msg, "電腦名稱只能用英文字母、數字與連字號（-），不能有空白、底線或中文");
            return KV_NET_INVALID;
        }
    return 0;
}

// Turns a list parted by commas, spaces or tabs into one parted by single spaces: "a.com, b.com"
// becomes "a.com b.com". NORMALISED is emptied first, so a refusal leaves an empty string there
// and not old text.
int check_search(std::string_view input, std::span<char> normalised, std::span<char> msg) {
    if (!normalised.empty())
        normalised[0] = '\0';
    char buf[search_input_max + 1];
    copy_cut(buf, input);
    for (char *p = buf; *p; ++p)
        if (*p == ',')
            *p = ' ';
    // These are views into BUF, which must stay unchanged from here on.
    std::string_view words[search_domains_max + 1];
    int count = 0;
    std::string_view rest = buf;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest = rest.substr(start);
        size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // Tested before the store, so a fourth word is refused and never written.
        if (count == search_domains_max) {
            say(msg, "搜尋網域最多 3 個");
            return KV_NET_INVALID;
        }
        words[count++] = word;
    }
    // The words came out of BUF with at least one separator between them, so joining them with
    // single spaces cannot give more than BUF held.
    char joined[search_input_max + 8];
    size_t len = 0;
    for (int i = 0; i < count; ++i) {
        std::string_view d = words[i];
        int dl = static_cast<int>(d.size());
        if (d.size() > search_domain_max || d[0] == '-' || d[0] == '.') {
            say(msg, "搜尋網域「%.*s」不正確", dl, d.data());
            return KV_NET_INVALID;
        }
        for (char c : d)
            if (!is_alnum(c) && c != '-' && c != '.') {
                say(msg, "搜尋網域「%.*s」只能用英文字母、數字、連字號與句點", dl, d.data());
                return KV_NET_INVALID;
            }
        if (len)
            joined[len++] = ' ';
        memcpy(joined + len, d.data(), d.size());
        len += d.size();
    }
    if (len > search_joined_max)
        return KV_NET_INVALID;
    copy_cut(normalised, std::string_view(joined, len));
    return 0;
}

// Runs the same check as a caller that keeps the result, and drops the normalised list.
int kv_net_check_search(std::string_view domains, std::span<char> msg) {
    char normalised[search_input_max + 1];
    return check_search(domains, normalised, msg);
}

int proxy_url_ok(std::string_view url, std::span<char> msg) {
    if (url.empty())
        return 0;
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) {
        say(msg, "代理伺服器網址要寫成 http://主機:埠號，例如 http://proxy.example.com:3128"
                 "（只支援 http://）");
        return KV_NET_INVALID;
    }
    std::string_view rest = url.substr(scheme.size());
    // A lone "/" after the scheme names no host either.
    if (rest.empty() || rest == "/" || url.size() > proxy_url_max) {
        say(msg, "代理伺服器網址不完整");
        return KV_NET_INVALID;
    }
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '@') {
            say(msg, "網址裡不能放帳號與密碼（設定檔所有人都讀得到）；需要驗證的代理伺服器請改用"
                     "本機轉接");
            return KV_NET_INVALID;
        }
        // A slash is allowed only as the last character, so a path is refused. The brackets and
        // colons let an IPv6 host through.
        bool ok = is_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' ||
                  (c == '/' && i + 1 == rest.size());
        if (!ok) {
            say(msg, "代理伺服器網址只能有英文字母、數字、句點、連字號與埠號");
            return KV_NET_INVALID;
        }
    }
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return 0;
    std::string_view port = rest.substr(colon + 1);
    // A bracket after the last colon means that colon belongs to an IPv6 host: in "[::1]" the tail
    // is "1]" and no port was given. In "[::1]:3128" the tail is "3128" and is checked.
    if (port.find(']') != std::string_view::npos)
        return 0;
    if (port.ends_with('/'))
        port.remove_suffix(1);
    // A colon with nothing behind it gives -1 here and is refused, as is port 0.
    long v = decimal(port, 65535);
    if (v < 1) {
        say(msg, "代理伺服器的埠號要是 1 到 65535（例如 3128）");
        return KV_NET_INVALID;
    }
    return 0;
}

int kv_net_proxy_check(std::string_view http, std::string_view https, std::string_view no_proxy,
                       std::span<char> msg) {
    if (int r = proxy_url_ok(http, msg))
        return r;
    if (int r = proxy_url_ok(https, msg))
        return r;
    // The test for a zero byte is needed because strchr also finds the terminator of its string,
    // which would let a NUL in the list pass.
    for (char c : no_proxy)
        if (!is_alnum(c) && !(c && strchr(".-,_:*/[]", c))) {
            say(msg, "「不使用代理」的清單只能寫主機名稱或網域，用逗號分開，例如 "
                     "localhost,127.0.0.1,.example.com");
            return KV_NET_INVALID;
        }
    if (no_proxy.size() > no_proxy_max) {
        say(msg, "「不使用代理」的清單太長了");
        return KV_NET_INVALID;
    }
    return 0;
}
