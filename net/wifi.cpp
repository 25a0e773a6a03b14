// Wi-Fi: the tool keeps its own wpa_supplicant.conf in the settings
// directory, starts wpa_supplicant on the kernel's Wi-Fi card when needed
// and drives it with wpa_cli. Every external program runs under a time
// limit.

#include "net_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t card_size = 16; // the card's name, up to 15 characters
constexpr size_t wifi_value_size = 64;
constexpr int poll_step_ms = 500;
constexpr size_t ping_out_size = 256;
constexpr size_t status_out_size = 2048;
constexpr size_t scan_out_size = 8192;
constexpr int saved_max = 16;
constexpr size_t psk_min = 8, psk_max = 63, ssid_max = 32;
constexpr size_t netctl_card_read_size = 1024; // netctl read for the card, up to 1023 bytes
constexpr size_t block_max = 1023;             // one network={...} block
constexpr size_t block_ssid_max = 99;          // a block's SSID as read back

constexpr int ping_limit_s = 3;
constexpr int start_limit_s = 10;
constexpr int command_limit_s = 5;
constexpr int status_limit_s = 3;
constexpr int start_pings = 20;
constexpr int start_ping_wait_ms = 250;
constexpr int scan_wait_s = 3;
constexpr int associate_tries = 30;

constexpr const char *run_dir = "/run/wpa_supplicant";

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The full path of an executable PROGRAM in /usr/sbin, /sbin, /usr/bin or
// /bin; false when there is none.
bool have_prog(std::string_view program, std::span<char> path) {
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        int n = snprintf(path.data(), path.size(), "%s/%.*s", dir, static_cast<int>(program.size()),
                         program.data());
        if (n < 0 || static_cast<size_t>(n) >= path.size())
            continue;
        struct stat st;
        if (stat(path.data(), &st) == 0 && S_ISREG(st.st_mode) && access(path.data(), X_OK) == 0)
            return true;
    }
    return false;
}

// The Wi-Fi card: the first name of the kernel's "wifi" list.
bool wifi_card(char (&card)[card_size]) {
    char text[netctl_card_read_size], value[wifi_value_size];
    card[0] = '\0';
    if (!conf_get(netctl_read(text), "wifi", value))
        return false;
    std::string_view v = value;
    copy_cut(card, v.substr(0, v.find(',')));
    return card[0] != '\0';
}

// The card, with the programs that drive it: KV_NET_OK with its name in
// CARD and MSG, or KV_NET_NO_WIFI saying what is missing.
int wifi_ready(char (&card)[card_size], std::span<char> msg) {
    if (!wifi_card(card)) {
        say(msg, "Wi-Fi 硬體不支援或尚未可用：核心沒有偵測到無線網卡。（用有線網路，或換一張核心"
                 "支援的無線網卡；見 docs/wifi-real-chip.md）");
        return KV_NET_NO_WIFI;
    }
    char path[conf_path_size];
    if (!have_prog("wpa_supplicant", path) || !have_prog("wpa_cli", path)) {
        say(msg,
            "Wi-Fi 尚未可用：偵測到無線網卡 %s，但系統沒有 Wi-Fi "
            "連線程式（wpa_supplicant、wpa_cli）"
            "。安裝後才能掃描與連線。",
            card);
        return KV_NET_NO_WIFI;
    }
    say(msg, "無線網卡 %s", card);
    return KV_NET_OK;
}

bool conf_file(char (&path)[conf_path_size]) {
    return conf_path("wpa_supplicant.conf", path);
}

bool conf_readable() {
    char path[conf_path_size];
    return conf_file(path) && access(path, R_OK) == 0;
}

// Writes the head alone into a file that cannot be read. Another run may
// have saved its networks since the caller looked, so the file is looked at
// again under the lock and kept when it can be read now.
int write_head() {
    conf_lock lock;
    char path[conf_path_size];
    if (!conf_file(path))
        return -1;
    if (kavrin::unique_fd now(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)); now)
        return 0;
    return write_file_atomic(path, wifi_conf_head, 0600);
}

// Runs wpa_cli -i CARD COMMAND.
int wpa_cli(const char *card, const char *command, std::span<char> out, int seconds) {
    const char *argv[] = {"wpa_cli", "-i", card, command};
    return run_capture(argv, out, seconds);
}

bool ping(const char *card) {
    char out[ping_out_size];
    return wpa_cli(card, "ping", out, ping_limit_s) == 0 && strstr(out, "PONG");
}

int wpa_start(const char *card) {
    if (ping(card))
        return 0;
    if (!conf_readable() && write_head() != 0)
        return -1;
    // The supplicant's control directory; one that exists is fine.
    mkdir(run_dir, 0755);
    char path[conf_path_size], out[ping_out_size];
    if (!conf_file(path))
        return -1;
    const char *argv[] = {"wpa_supplicant", "-B", "-i", card, "-c", path};
    if (run_capture(argv, out, start_limit_s) != 0)
        return -1;
    for (int i = 0; i < start_pings; ++i) {
        sleep_ms(start_ping_wait_ms);
        if (ping(card))
            return 0;
    }
    return -1;
}

// Rewrites wpa_supplicant.conf without FORGET's and ADD's blocks, and with
// ADD's block at the end when given.
int wpa_write_blocks(std::string_view forget, std::string_view add, std::string_view psk) {
    conf_lock lock;
    char path[conf_path_size];
    if (!conf_file(path))
        return -1;
    // One byte more than is read tells a file that does not fit: rewriting
    // its first part would lose the networks after it.
    static char text[wifi_conf_read_size + 1];
    if (!slurp(path, text))
        copy_cut(text, wifi_conf_head);
    if (strlen(text) >= wifi_conf_read_size)
        return -1;
    static char out[wifi_conf_read_size];
    long len = wifi_conf_rewrite(text, forget, add, psk, out);
    if (len < 0)
        return -1;
    return write_file_atomic(path, std::string_view(out, static_cast<size_t>(len)), 0600);
}

bool has_bad_byte(std::string_view s) {
    for (unsigned char c : s)
        if (c == '"' || c == '\\' || c < 0x20)
            return true;
    return false;
}

// The SSID of one block: the text after its first ssid=" up to the next
// double quote.
std::string_view block_ssid(std::string_view block) {
    size_t at = block.find("ssid=\"");
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = block.substr(at + 6);
    rest = rest.substr(0, rest.find('"'));
    return rest.substr(0, block_ssid_max);
}

// Calls ON_BLOCK(block) for each network={...} block of TEXT and
// ON_TEXT(text) for what lies between them. A block ends at the first "}\n"
// after its start, or at a "}" that ends a file edited by hand without a
// last newline; one without an end within the block limit is no block and
// is passed on as text, so nothing is lost.
template <class B, class T>
void each_block(std::string_view text, B &&on_block, T &&on_text) {
    while (!text.empty()) {
        size_t start = text.find("network={");
        if (start == std::string_view::npos)
            break;
        size_t end = text.find("}\n", start);
        size_t len = end == std::string_view::npos ? 0 : end + 2 - start;
        if (end == std::string_view::npos && text.ends_with('}'))
            len = text.size() - start;
        if (len == 0 || len > block_max) {
            on_text(text.substr(0, start + 1));
            text.remove_prefix(start + 1);
            continue;
        }
        on_text(text.substr(0, start));
        on_block(text.substr(start, len));
        text.remove_prefix(start + len);
    }
    on_text(text);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// wpa_cli prints a network's name with the bytes outside printable ASCII
// as \xNN and with \" \\ \e \n \r \t. The bytes from 0x80 on (names in
// any script, as UTF-8), the quote and the backslash are turned back;
// control bytes keep their escaped form, so that a name anyone can
// broadcast neither breaks the list's lines nor drives the terminal.
void scan_ssid(std::string_view in, std::span<char> out) {
    size_t len = 0;
    auto put = [&](char c) {
        if (len + 1 < out.size())
            out[len++] = c;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size()) {
            char e = in[i + 1];
            if (e == '"' || e == '\\') {
                put(e);
                ++i;
                continue;
            }
            if (e == 'x' && i + 3 < in.size()) {
                int hi = hex_digit(in[i + 2]), lo = hex_digit(in[i + 3]);
                if (hi >= 0 && lo >= 0 && hi * 16 + lo >= 0x80) {
                    put(static_cast<char>(hi * 16 + lo));
                    i += 3;
                    continue;
                }
            }
        }
        put(in[i]);
    }
    out[len] = '\0';
}

} // namespace

int run_capture(std::span<const char *const> argv, std::span<char> buf, int seconds) {
    if (!buf.empty())
        buf[0] = '\0';
    if (argv.empty() || buf.empty())
        return -1;
    char path[conf_path_size];
    // A program that is not there is what a child that cannot run it
    // reports.
    if (!have_prog(argv[0], path))
        return 127;
    constexpr size_t max_args = 16;
    if (argv.size() >= max_args)
        return -1;
    const char *args[max_args] = {};
    for (size_t i = 0; i < argv.size(); ++i)
        args[i] = argv[i];

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    kavrin::unique_fd rd(fds[0]), wr(fds[1]);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Its own process group, so that a time limit also ends whatever
        // the program started and left holding the pipe.
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(wr.get(), 1) < 0 || dup2(wr.get(), 2) < 0)
            _exit(127);
        execv(path, const_cast<char *const *>(args));
        _exit(127);
    }
    setpgid(pid, pid);
    wr.reset();
    fcntl(rd.get(), F_SETFL, O_NONBLOCK);
    // The child's end is watched through a pidfd, so a program that exits
    // is seen at once; without one, the loop looks again every step.
    kavrin::unique_fd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    size_t got = 0;
    long deadline = monotonic_ms() + seconds * 1000L;
    bool open_pipe = true;
    int status = 0;
    auto drain = [&] {
        char scrap[4096];
        for (;;) {
            size_t room = buf.size() - 1 - got;
            char *to = room ? buf.data() + got : scrap;
            ssize_t n = read(rd.get(), to, room ? room : sizeof scrap);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                open_pipe = false;
            if (n <= 0)
                return;
            if (room)
                got += static_cast<size_t>(n);
        }
    };
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Everything the program wrote is in the pipe now; a daemon it
            // left behind may keep the pipe open, and is not waited for.
            drain();
            break;
        }
        long left = deadline - monotonic_ms();
        if (left < 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            buf[got] = '\0';
            return -1;
        }
        pollfd p[2];
        nfds_t n = 0;
        if (open_pipe)
            p[n++] = {rd.get(), POLLIN, 0};
        if (child)
            p[n++] = {child.get(), POLLIN, 0};
        int step = child ? poll_step_ms : 10;
        poll(p, n, static_cast<int>(left < step ? left : step));
        if (open_pipe)
            drain();
    }
    buf[got] = '\0';
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -1;
}

int wifi_check_ssid(std::string_view ssid, std::span<char> msg) {
    if (ssid.empty() || ssid.size() > ssid_max) {
        say(msg, "網路名稱（SSID）要是 1 到 32 個字元");
        return KV_NET_INVALID;
    }
    if (has_bad_byte(ssid)) {
        say(msg, "網路名稱含有不能用的字元");
        return KV_NET_INVALID;
    }
    return KV_NET_OK;
}

int wifi_check_psk(std::string_view psk, std::span<char> msg) {
    if (psk.size() < psk_min || psk.size() > psk_max) {
        say(msg, "Wi-Fi 密碼要是 8 到 63 個字元");
        return KV_NET_INVALID;
    }
    if (has_bad_byte(psk)) {
        say(msg, "Wi-Fi 密碼含有不能用的字元");
        return KV_NET_INVALID;
    }
    return KV_NET_OK;
}

long wifi_conf_rewrite(std::string_view text, std::string_view forget, std::string_view add,
                       std::string_view psk, std::span<char> out) {
    size_t len = 0;
    // The result must fit OUT whole: a file cut short would lose networks,
    // and one longer than what is read back would lose them at the next
    // change.
    auto put = [&](std::string_view s) {
        if (len + s.size() >= out.size())
            return false;
        memcpy(out.data() + len, s.data(), s.size());
        len += s.size();
        return true;
    };
    bool fits = true;
    each_block(
        text,
        [&](std::string_view block) {
            std::string_view ssid = block_ssid(block);
            bool drop = (!forget.empty() && ssid == forget) || (!add.empty() && ssid == add);
            if (!drop)
                fits = put(block) && fits;
        },
        [&](std::string_view between) { fits = put(between) && fits; });
    if (!add.empty()) {
        // A new block starts on a line of its own, even after a last line
        // that has no newline.
        if (len > 0 && out[len - 1] != '\n')
            fits = put("\n") && fits;
        fits = put("network={\n\tssid=\"") && put(add) && put("\"\n") && fits;
        if (psk.empty())
            fits = put("\tkey_mgmt=NONE\n}\n") && fits;
        else
            fits = put("\tpsk=\"") && put(psk) && put("\"\n}\n") && fits;
    }
    if (!fits)
        return -1;
    out[len] = '\0';
    return static_cast<long>(len);
}

int wifi_conf_ssids(std::string_view text, char (*names)[kv_wifi_ssid_size], int max) {
    int n = 0;
    each_block(
        text,
        [&](std::string_view block) {
            if (n < max)
                copy_cut(std::span<char>(names[n++], kv_wifi_ssid_size), block_ssid(block));
        },
        [](std::string_view) {});
    return n;
}

int wifi_parse_scan(std::string_view text, std::span<const char[kv_wifi_ssid_size]> saved,
                    std::span<kv_wifi_ap> out) {
    size_t count = 0;
    while (!text.empty() && count < out.size()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::string_view field[5];
        size_t nf = 0;
        for (std::string_view rest = line; nf < 5;) {
            size_t tab = rest.find('\t');
            field[nf++] = rest.substr(0, tab);
            if (tab == std::string_view::npos)
                break;
            rest.remove_prefix(tab + 1);
        }
        if (nf < 5 || field[0].starts_with("bssid") || field[4].empty())
            continue;
        // The signal level: dBm when negative, else a quality already in
        // percent.
        long level = 0;
        bool negative = false;
        std::string_view digits = field[2];
        if (!digits.empty() && digits[0] == '-') {
            negative = true;
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            if (c < '0' || c > '9' || level > 1000)
                break;
            level = level * 10 + (c - '0');
        }
        long signal;
        if (negative)
            signal = 2 * (100 - level);
        else
            signal = level;
        signal = signal < 0 ? 0 : signal > 100 ? 100 : signal;

        char ssid[kv_wifi_ssid_size];
        scan_ssid(field[4], ssid);
        kv_wifi_ap *known = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (strcmp(out[i].ssid, ssid) == 0)
                known = &out[i];
        if (known) {
            if (signal > known->signal)
                known->signal = static_cast<int>(signal);
            continue;
        }
        kv_wifi_ap &ap = out[count++];
        ap = {};
        memcpy(ap.ssid, ssid, sizeof ssid);
        ap.signal = static_cast<int>(signal);
        ap.secured = field[3].find("WPA") != std::string_view::npos ||
                     field[3].find("WEP") != std::string_view::npos;
        for (const auto &name : saved)
            if (strcmp(name, ssid) == 0)
                ap.saved = 1;
    }
    return static_cast<int>(count);
}

int kv_wifi_available(std::span<char> msg) {
    char card[card_size];
    return wifi_ready(card, msg);
}

int kv_wifi_saved(char (*names)[kv_wifi_ssid_size], int max) {
    char path[conf_path_size];
    static char text[wifi_conf_read_size];
    if (!conf_file(path) || !slurp(path, text))
        return 0;
    return wifi_conf_ssids(text, names, max);
}

int kv_wifi_list(std::span<kv_wifi_ap> out, std::span<char> msg) {
    char card[card_size];
    if (int r = wifi_ready(card, msg))
        return -r;
    if (need_root()) {
        say(msg, "掃描 Wi-Fi 需要系統管理員權限");
        return -KV_NET_NEED_ROOT;
    }
    if (wpa_start(card) != 0) {
        say(msg, "Wi-Fi 連線程式（wpa_supplicant）啟動失敗");
        return -KV_NET_REFUSED;
    }
    static char text[scan_out_size];
    wpa_cli(card, "scan", text, command_limit_s);
    sleep_ms(scan_wait_s * 1000);
    if (wpa_cli(card, "scan_results", text, command_limit_s) != 0) {
        say(msg, "讀不到掃描結果");
        return -KV_NET_REFUSED;
    }
    // Output that filled the buffer was cut, most likely inside a line:
    // what is left of that line would name a network that is not there.
    std::string_view results = text;
    if (results.size() == sizeof text - 1)
        results = results.substr(0, results.rfind('\n') + 1);
    char saved[saved_max][kv_wifi_ssid_size];
    int n = kv_wifi_saved(saved, saved_max);
    return wifi_parse_scan(results, std::span<const char[kv_wifi_ssid_size]>(saved, n), out);
}

int kv_wifi_connect(std::string_view ssid, std::string_view psk, std::span<char> msg) {
    char card[card_size];
    if (int r = wifi_ready(card, msg))
        return r;
    if (int r = wifi_check_ssid(ssid, msg))
        return r;
    if (!psk.empty())
        if (int r = wifi_check_psk(psk, msg))
            return r;
    if (int r = need_root())
        return r;
    if (!conf_readable())
        write_head();
    if (wpa_write_blocks({}, ssid, psk) != 0) {
        say(msg, "寫不進 Wi-Fi 設定檔");
        return KV_NET_REFUSED;
    }
    if (wpa_start(card) != 0) {
        say(msg, "Wi-Fi 連線程式（wpa_supplicant）啟動失敗");
        return KV_NET_REFUSED;
    }
    char out[status_out_size];
    wpa_cli(card, "reconfigure", out, command_limit_s);
    int n = static_cast<int>(ssid.size());
    for (int i = 0; i < associate_tries; ++i) {
        sleep_ms(1000);
        if (wpa_cli(card, "status", out, status_limit_s) == 0 &&
            strstr(out, "wpa_state=COMPLETED")) {
            ctl_cmd("dhcp");
            say(msg, "已連上「%.*s」", n, ssid.data());
            return KV_NET_OK;
        }
    }
    say(msg, "連不上「%.*s」：密碼可能不對，或訊號太弱", n, ssid.data());
    return KV_NET_REFUSED;
}

int kv_wifi_disconnect(std::span<char> msg) {
    char card[card_size], out[status_out_size];
    if (int r = wifi_ready(card, msg))
        return r;
    if (int r = need_root())
        return r;
    wpa_cli(card, "disconnect", out, command_limit_s);
    say(msg, "已中斷 Wi-Fi 連線");
    return KV_NET_OK;
}

int kv_wifi_forget(std::string_view ssid, std::span<char> msg) {
    char card[card_size], out[status_out_size];
    if (int r = wifi_ready(card, msg))
        return r;
    if (int r = wifi_check_ssid(ssid, msg))
        return r;
    if (int r = need_root())
        return r;
    if (wpa_write_blocks(ssid, {}, {}) != 0) {
        say(msg, "寫不進 Wi-Fi 設定檔");
        return KV_NET_REFUSED;
    }
    wpa_cli(card, "reconfigure", out, command_limit_s);
    say(msg, "已忘記「%.*s」", static_cast<int>(ssid.size()), ssid.data());
    return KV_NET_OK;
}
