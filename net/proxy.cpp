// The web proxy: kept in network.conf and written out for the package
// manager (an APT fragment) and for login shells (a profile script).

#include "net_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t apt_room_min = 200; // DIRECT lines stop when less room is left
constexpr size_t no_proxy_item_max = 99;

size_t append(std::span<char> out, size_t len, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends a formatted text to OUT at LEN only when it fits whole, so that a
// generated file never ends in a cut line; returns the new length.
size_t append(std::span<char> out, size_t len, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out.data() + len, out.size() - len, format, ap);
    va_end(ap);
    if (n < 0 || len + static_cast<size_t>(n) >= out.size()) {
        out[len] = '\0';
        return len;
    }
    return len + static_cast<size_t>(n);
}

const char *effective_http(const kv_net_proxy &p) {
    return p.http[0] ? p.http : p.https;
}
const char *effective_https(const kv_net_proxy &p) {
    return p.https[0] ? p.https : p.http;
}

int make_dir(const char *path) {
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
        return 0;
    return -1;
}

} // namespace

size_t proxy_apt_text(const kv_net_proxy &p, std::span<char> out) {
    size_t len = append(out, 0,
                        "// kavrin-net：由「網路」設定寫入，請用 kavrin-net proxy 修改\n"
                        "Acquire::http::Proxy \"%s\";\nAcquire::https::Proxy \"%s\";\n",
                        effective_http(p), effective_https(p));
    std::string_view list = p.no_proxy;
    while (!list.empty() && out.size() - len >= apt_room_min) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty() || item.size() > no_proxy_item_max)
            continue;
        if (item.front() == '.')
            item.remove_prefix(1);
        if (item.empty() || item.find_first_of("*/") != std::string_view::npos)
            continue;
        int n = static_cast<int>(item.size());
        size_t before = len;
        // The host goes between double quotes: APT's syntax takes "[" in a
        // bare name as the start of a list (an IPv6 address, "[::1]",
        // would make every APT command fail), and the checks keep quotes
        // out of the list.
        len = append(out, len,
                     "Acquire::http::Proxy::\"%.*s\" \"DIRECT\";\nAcquire::https::Proxy::\"%.*s\" "
                     "\"DIRECT\";\n",
                     n, item.data(), n, item.data());
        if (len == before)
            break;
    }
    return len;
}

size_t proxy_shell_text(const kv_net_proxy &p, std::span<char> out) {
    const char *http = effective_http(p), *https = effective_https(p);
    size_t len = append(out, 0,
                        "# kavrin-net：由「網路」設定寫入，請用 kavrin-net proxy 修改\n"
                        "export http_proxy=\"%s\" HTTP_PROXY=\"%s\"\n"
                        "export https_proxy=\"%s\" HTTPS_PROXY=\"%s\"\n",
                        http, http, https, https);
    if (p.no_proxy[0])
        return append(out, len, "export no_proxy=\"%s\" NO_PROXY=\"%s\"\n", p.no_proxy, p.no_proxy);
    return append(out, len, "unset no_proxy NO_PROXY\n");
}

int proxy_write_files(const kv_net_proxy *p) {
    // The values go between double quotes into a shell script that every
    // login runs and into APT's configuration. Values that came through
    // kv_net_proxy_set are already safe, but apply reads them back from a
    // file that may have been edited by hand, so check them again.
    if (kv_net_proxy_check(p->http, p->https, p->no_proxy, {}) != 0)
        return -1;
    if (make_dir("/etc/apt") || make_dir("/etc/apt/apt.conf.d") || make_dir("/etc/profile.d"))
        return -1;
    char text[proxy_text_size];
    if (!p->http[0] && !p->https[0]) {
        if (unlink(apt_proxy_path) != 0 && errno != ENOENT)
            return -1;
        return write_file_atomic(
            shell_proxy_path,
            "# kavrin-net：代理伺服器已關閉\n"
            "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY\n",
            0644);
    }
    size_t len = proxy_apt_text(*p, text);
    if (write_file_atomic(apt_proxy_path, std::string_view(text, len), 0644) != 0)
        return -1;
    len = proxy_shell_text(*p, text);
    return write_file_atomic(shell_proxy_path, std::string_view(text, len), 0644);
}

int kv_net_proxy_set(std::string_view http, std::string_view https, std::string_view no_proxy,
                     std::span<char> msg) {
    if (int r = kv_net_proxy_check(http, https, no_proxy, msg))
        return r;
    if (geteuid() != 0)
        return KV_NET_NEED_ROOT;
    kv_net_proxy p{};
    copy_cut(p.http, http);
    copy_cut(p.https, https);
    copy_cut(p.no_proxy, no_proxy);
    for (char *s : {p.http, p.https})
        for (size_t n = strlen(s); n > 0 && s[n - 1] == '/'; --n)
            s[n - 1] = '\0';
    p.enabled = p.http[0] || p.https[0];
    if (!p.enabled)
        p.no_proxy[0] = '\0';
    const conf_change changes[] = {
        {"proxy.http", p.http}, {"proxy.https", p.https}, {"proxy.no", p.no_proxy}};
    conf_lock lock;
    if (int r = conf_fits(changes, msg))
        return r;
    if (proxy_write_files(&p) != 0) {
        say(msg, "寫不進 /etc/apt/apt.conf.d 或 /etc/profile.d");
        return KV_NET_REFUSED;
    }
    conf_update(changes);
    return KV_NET_OK;
}
