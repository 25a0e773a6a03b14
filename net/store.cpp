// The settings store (network.conf in the settings directory), atomic file
// rewriting and the kernel's own control files.

#include "net_internal.h"

#include "../common/unique_fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

long monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void say(std::span<char> msg, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsay(msg, format, ap);
    va_end(ap);
}

void vsay(std::span<char> msg, const char *format, va_list ap) {
    if (msg.empty())
        return;
    int n = vsnprintf(msg.data(), msg.size(), format, ap);
    if (n < 0 || static_cast<size_t>(n) < msg.size())
        return;
    // A message cut to its buffer ends before a character it could not
    // hold whole: half a character is no text, and JSON readers refuse it.
    size_t len = msg.size() - 1, at = len;
    while (at > 0 && len - at < 3 && (static_cast<unsigned char>(msg[at - 1]) & 0xc0) == 0x80)
        --at;
    if (at == 0)
        return;
    auto lead = static_cast<unsigned char>(msg[at - 1]);
    size_t need = lead >= 0xf8 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (len - (at - 1) < need)
        msg[at - 1] = '\0';
}

namespace {

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool join_path(std::string_view dir, std::string_view name, std::span<char> out) {
    int n = snprintf(out.data(), out.size(), "%.*s/%.*s", static_cast<int>(dir.size()), dir.data(),
                     static_cast<int>(name.size()), name.data());
    return n >= 0 && static_cast<size_t>(n) < out.size();
}

} // namespace

const char *conf_dir() {
    static char dir[conf_dir_max + 1];
    const char *env = getenv("KAVRIN_NETCTL_DIR");
    if (env && *env)
        copy_cut(dir, env);
    else if (is_dir("/etc/kavrin/accounts"))
        copy_cut(dir, "/etc/kavrin/accounts");
    else
        copy_cut(dir, "/etc/kavrin");
    return dir;
}

bool conf_path(std::string_view name, std::span<char> out) {
    return join_path(conf_dir(), name, out);
}

const char *slurp(const char *path, std::span<char> buf) {
    kavrin::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd || buf.empty())
        return nullptr;
    size_t got = 0;
    while (got < buf.size() - 1) {
        ssize_t r = read(fd.get(), buf.data() + got, buf.size() - 1 - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    buf[got] = '\0';
    return buf.data();
}

void conf_load(std::span<char, conf_buf_size> buf) {
    char path[conf_path_size];
    buf[0] = '\0';
    if (conf_path("network.conf", path))
        slurp(path, buf);
}

int conf_get(std::string_view text, std::string_view key, std::span<char> dst) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            copy_cut(dst, line.substr(key.size() + 1));
            return 1;
        }
    }
    return 0;
}

size_t conf_rewrite(std::string_view text, std::string_view key, std::string_view value,
                    std::span<char> out) {
    size_t len = 0;
    auto append = [&](std::string_view s) {
        memcpy(out.data() + len, s.data(), s.size());
        len += s.size();
    };
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            continue;
        // A line that would overflow the copy is dropped; the limit keeps
        // the file small enough to be read back whole.
        if (len + line.size() + 1 > conf_copy_max || len + line.size() + 1 >= out.size())
            continue;
        append(line);
        append("\n");
    }
    if (!value.empty() && len + key.size() + value.size() + 2 < out.size()) {
        append(key);
        append("=");
        append(value);
        append("\n");
    }
    out[len] = '\0';
    return len;
}

namespace {

// Files whose interrupted writes leave "%s.tmp%d" files behind. The names
// are this tool's own, and every write of them is made under the lock, so
// under the lock any such file is stale.
constexpr std::string_view conf_file_names[] = {"network.conf", "machine.conf",
                                                "wpa_supplicant.conf"};
constexpr std::string_view other_written[] = {apt_proxy_path, shell_proxy_path, hostname_path,
                                              hosts_path};

int lock_fd = -1;
int lock_depth = 0;

bool is_temp_of(std::string_view entry, std::string_view name) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(".tmp"))
        return false;
    std::string_view digits = entry.substr(name.size() + 4);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

void remove_temps(const char *dir, std::span<const std::string_view> names) {
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (dirent *e = readdir(d))
        for (std::string_view name : names)
            if (is_temp_of(e->d_name, name))
                unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
}

void remove_stale_temps() {
    remove_temps(conf_dir(), conf_file_names);
    for (std::string_view path : other_written) {
        size_t slash = path.rfind('/');
        char dir[conf_path_size];
        copy_cut(dir, path.substr(0, slash));
        std::string_view name = path.substr(slash + 1);
        remove_temps(dir, {&name, 1});
    }
}

// The new network.conf for CHANGES into OUT (header included): its length,
// 0 when nothing is left (the file goes), -1 when the file cannot be read
// whole, -2 when the result is longer than what is read back, -3 when
// nothing changes.
constexpr size_t conf_out_size = conf_copy_max + 1024;

long conf_build(std::span<const conf_change> changes, std::span<char, conf_out_size> out) {
    char path[conf_path_size];
    if (!conf_path("network.conf", path))
        return -1;
    // One byte more than is ever read tells a file that does not fit: such
    // a file was written by hand, and rewriting the part that was read
    // would lose the keys after it (or save one cut in the middle).
    static char text[conf_out_size];
    if (!slurp(path, std::span<char>(text, conf_buf_size + 1)))
        text[0] = '\0';
    if (strlen(text) >= conf_buf_size)
        return -1;
    // Removing keys the file does not hold changes nothing, so the file
    // (with whatever was written by hand) is left as it is.
    bool changes_something = false;
    char probe[2];
    for (const conf_change &c : changes)
        if (!c.value.empty() || conf_get(text, c.key, probe))
            changes_something = true;
    if (!changes_something)
        return -3;
    size_t header = strlen(network_conf_header);
    static char next[conf_out_size];
    size_t len = strlen(text);
    for (const conf_change &c : changes) {
        len = conf_rewrite(std::string_view(text, len), c.key, c.value, next);
        memcpy(text, next, len + 1);
    }
    if (len == 0)
        return 0;
    if (header + len >= conf_buf_size)
        return -2;
    memcpy(out.data(), network_conf_header, header);
    memcpy(out.data() + header, text, len);
    return static_cast<long>(header + len);
}

} // namespace

conf_lock::conf_lock() {
    if (lock_depth++ > 0)
        return;
    // The directory may not exist yet on a fresh system.
    mkdir(conf_dir(), 0755);
    lock_fd = open(conf_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0)
        return;
    while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    remove_stale_temps();
}

conf_lock::~conf_lock() {
    if (--lock_depth > 0)
        return;
    if (lock_fd >= 0)
        close(lock_fd);
    lock_fd = -1;
}

void say_too_long(std::span<char> msg, std::string_view file, size_t limit) {
    say(msg, "設定檔 %.*s 太長了（最多 %zu 位元組），這次的變更沒有套用：請先刪掉用不到的行",
        static_cast<int>(file.size()), file.data(), limit);
}

int conf_fits(std::span<const conf_change> changes, std::span<char> msg) {
    conf_lock lock;
    static char out[conf_out_size];
    long len = conf_build(changes, out);
    if (len != -1 && len != -2)
        return KV_NET_OK;
    say_too_long(msg, "network.conf", conf_buf_size - 1);
    return KV_NET_REFUSED;
}

int conf_update(std::span<const conf_change> changes) {
    conf_lock lock;
    char path[conf_path_size];
    static char out[conf_out_size];
    long len = conf_build(changes, out);
    if (len == -3)
        return 0;
    if (len < 0 || !conf_path("network.conf", path))
        return -1;
    if (len == 0) {
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
        return 0;
    }
    return write_file_atomic(path, std::string_view(out, static_cast<size_t>(len)), 0644);
}

int conf_set(std::string_view key, std::string_view value) {
    conf_change c[] = {{key, value}};
    return conf_update(c);
}

int write_file_atomic(const char *path, std::string_view text, mode_t mode) {
    char tmp[conf_path_size + 32];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp%d", path, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return -1;
    kavrin::unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        return -1;
    ssize_t w = write(fd.get(), text.data(), text.size());
    if (w < 0 || static_cast<size_t>(w) != text.size()) {
        fd.close();
        unlink(tmp);
        return -1;
    }
    fchmod(fd.get(), mode);
    fsync(fd.get());
    if (fd.close() != 0 || rename(tmp, path) != 0) {
        // Never leave a half-made temporary file beside the settings.
        unlink(tmp);
        return -1;
    }
    return 0;
}

// The kernel's own control files live in /proc/net on the system. Machines
// without that kernel (development hosts, the tests) point
// KAVRIN_NETCTL_PROC at a directory that stands in for them; the standard
// Linux files (/proc/net/dev, route, ipv6_route) are always read in place.
bool netctl_path(std::string_view name, std::span<char> out) {
    const char *env = getenv("KAVRIN_NETCTL_PROC");
    return join_path(env && *env ? env : "/proc/net", name, out);
}

int ctl_cmd(std::string_view command) {
    char path[conf_path_size];
    if (!netctl_path("netctl", path))
        return KV_NET_REFUSED;
    kavrin::unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return KV_NET_REFUSED;
    ssize_t w = write(fd.get(), command.data(), command.size());
    int err = errno;
    if (w >= 0 && static_cast<size_t>(w) == command.size())
        return KV_NET_OK;
    if (w >= 0)
        return KV_NET_REFUSED;
    if (err == EPERM || err == EACCES)
        return KV_NET_NEED_ROOT;
    if (err == EINVAL)
        return KV_NET_INVALID;
    return KV_NET_REFUSED;
}

std::string_view netctl_read(std::span<char> buf) {
    char path[conf_path_size];
    buf[0] = '\0';
    if (!netctl_path("netctl", path) || !slurp(path, buf))
        return {};
    return buf.data();
}

int kv_net_proxy_get(kv_net_proxy *out) {
    *out = {};
    char text[conf_buf_size];
    conf_load(text);
    conf_get(text, "proxy.http", out->http);
    conf_get(text, "proxy.https", out->https);
    conf_get(text, "proxy.no", out->no_proxy);
    out->enabled = out->http[0] || out->https[0];
    return 0;
}

const char *kv_net_strerror(int code) {
    static constexpr const char *texts[] = {
        "成功",
        "用法錯誤",
        "找不到這張網路卡",
        "需要系統管理員權限",
        "設定值不正確",
        "Wi-Fi 硬體不支援或尚未可用",
        "系統拒絕了這個變更",
        "連線測試沒有通過",
    };
    if (code < 0 || code >= static_cast<int>(std::size(texts)))
        return "未知的錯誤";
    return texts[code];
}
