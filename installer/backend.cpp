// Starting and following the installation back end.
#include "backend.h"

#include "disks.h"
#include "installer.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

std::uint64_t img_bytes = default_img_bytes;
char img_name[img_name_size];
pid_t child = 0;
int child_done = 0;
int child_rc = 0;
int prog_pct = 0;
char prog_text[prog_text_size];
double dd_frac = 0;
char dd_speed[dd_speed_size];
char err_msg[err_msg_size];
char err_log[err_log_lines][err_log_size];
int nerr_log = 0;
int dry_done = 0;
std::int64_t t_start_ms = 0;

namespace {

// Manifest lines are read this many characters at a time.
constexpr std::size_t manifest_chunk = 299;
// The manifest's path is cut at this many characters.
constexpr std::size_t manifest_path_max = 199;
// The progress file is read up to this many bytes (its newest part).
constexpr std::size_t progress_max = 8191;
// The log is read from this many bytes before its end, up to log_max bytes.
constexpr std::size_t log_back = 6000;
constexpr std::size_t log_max = 8191;
// The copy's running status lines end with a carriage return.
constexpr std::string_view log_line_ends = "\n\r";
// The log is scanned for the GROW line this many characters at a time.
constexpr std::size_t grow_chunk = 399;
// A trace line, its newline included, is cut at this many characters.
constexpr std::size_t trace_max = 199;

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Calls FN for every line of TEXT as a reader taking at most MAX characters
// at a time would see them: a longer line comes in pieces.
template <typename Fn>
void chunked_lines(std::string_view text, std::size_t max, Fn fn) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == text.npos ? text.size() : nl;
        if (len >= max) {
            fn(text.substr(0, max));
            text.remove_prefix(max);
            continue;
        }
        fn(text.substr(0, len));
        text.remove_prefix(std::min(text.size(), len + 1));
    }
}

const char *env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

// strtol without its undefined corners: saturates at the limits of int.
int parse_int(const char *s, const char **end) {
    char *e = nullptr;
    long v = std::strtol(s, &e, 10);
    *end = e;
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(v);
}

// Reads at most MAX bytes from offset FROM; when FROM is past the start, the
// partial line it falls into (up to the first of ENDS) is left out, so that
// only whole lines count.
std::string read_window(int fd, off_t from, std::size_t max, std::string_view ends = "\n") {
    std::string buf;
    bool partial = from > 0;
    if (partial) {
        from -= 1;
        max += 1;
    }
    buf.resize(max);
    std::size_t got = 0;
    while (got < max) {
        ssize_t n = ::pread(fd, buf.data() + got, max - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    if (partial) {
        std::size_t nl = buf.find_first_of(ends);
        buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
    }
    return buf;
}

// The newest part of a file: at most MAX bytes from BACK bytes before its end.
bool read_tail(const char *path, std::size_t back, std::size_t max, std::string &out,
               std::string_view ends) {
    kavrin::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return false;
    off_t size = st.st_size;
    off_t from = size > static_cast<off_t>(back) ? size - static_cast<off_t>(back) : 0;
    out = read_window(fd.get(), from, max, ends);
    return true;
}

// A cut that keeps text drawable: never inside a character, never past a NUL.
std::string_view text_part(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

void go_outcome_page(int p) {
    page = p;
    focus_id = 0;
    trace("page", p == PAGE_DONE ? "done" : "error");
}

void set_language() {
    long start = 0;
    std::FILE *f = std::fopen(log_path, "re");
    if (f) {
        start = grow_start(f);
        std::fclose(f);
    }
    if (!f || start <= 0) {
        trace("setlang", "no GROW line: language not saved");
        return;
    }
    const char *prog = env_or("KAVRIN_ISO_SETLANG", default_setlang);
    std::string name = disks[sel].name;
    std::string sector = std::to_string(start);
    std::string code = langs[lang].code;
    char *argv[] = {const_cast<char *>(prog), name.data(), sector.data(), code.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
        trace("setlang", "cannot run");
        return;
    }
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    bool ok = r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    trace("setlang", ok ? "saved" : "FAILED");
}

} // namespace

std::int64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void trace(const char *what, const char *data) {
    std::string line = "kavrin-installer: ";
    line += what ? what : "";
    line += ' ';
    line += data ? data : "";
    line.resize(utf8_cut(line, trace_max - 1));
    line += '\n';
    kavrin::unique_fd con(::open("/dev/console", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (con) {
        [[maybe_unused]] ssize_t n = ::write(con.get(), line.data(), line.size());
    }
    kavrin::unique_fd tr(
        ::open(trace_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (tr) {
        [[maybe_unused]] ssize_t n = ::write(tr.get(), line.data(), line.size());
    }
}

void apply_manifest(std::string_view text) {
    chunked_lines(text, manifest_chunk, [](std::string_view line) {
        line = text_part(line);
        if (starts_with(line, "IMG_BYTES=")) {
            std::string v(line.substr(10));
            // Only a value that begins with a digit is a number; strtoull
            // would also take a sign or leading spaces.
            if (v.empty() || !is_digit(v[0])) {
                img_bytes = 0;
                return;
            }
            img_bytes = std::strtoull(v.c_str(), nullptr, 10);
        } else if (starts_with(line, "IMG_NAME=")) {
            std::string_view v = line.substr(9);
            if (starts_with(v, "\""))
                v.remove_prefix(1);
            set_text(img_name, v.substr(0, v.find('"')));
        }
    });
}

void load_manifest() {
    std::string path = std::string(env_or("KAVRIN_PAYLOAD", default_payload)) + "/manifest";
    path.resize(std::min(path.size(), manifest_path_max));
    kavrin::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    // A manifest is a few short lines; anything past this is not one.
    constexpr std::size_t manifest_max = 1 << 20;
    std::string text = read_window(fd.get(), 0, manifest_max);
    apply_manifest(text);
}

namespace {

// Calls FN with the lines of TEXT (ended by any of ENDS) from the last to
// the first, until it returns false.
template <typename Fn>
void lines_backwards(std::string_view text, std::string_view ends, Fn fn) {
    std::size_t stop = text.size();
    for (;;) {
        std::size_t start = stop == 0 ? text.npos : text.find_last_of(ends, stop - 1);
        std::size_t from = start == text.npos ? 0 : start + 1;
        if (!fn(text_part(text.substr(from, stop - from))) || start == text.npos)
            return;
        stop = start;
    }
}

} // namespace

void parse_progress(std::string_view file, int cur, progress_line &out) {
    out.pct = cur;
    out.text[0] = '\0';
    while (!file.empty() && (file.back() == '\n' || file.back() == ' '))
        file.remove_suffix(1);
    if (file.empty())
        return;
    // Only the last PROGRESS line counts.
    lines_backwards(file, "\n", [&](std::string_view line) {
        if (!starts_with(line, "PROGRESS "))
            return true;
        std::string rest(line.substr(9));
        const char *end = nullptr;
        out.pct = parse_int(rest.c_str(), &end);
        std::string_view after(end);
        std::size_t sp = after.find(' ');
        set_text(out.text, sp == after.npos ? std::string_view() : after.substr(sp + 1));
        return false;
    });
}

void parse_log_tail(std::string_view tail, std::uint64_t bytes, double frac, log_tail &out) {
    // Every value comes from the last line of its kind, so the tail is read
    // from its end and no further than needed: while the copy runs, a tail
    // holds a hundred status lines.
    std::string_view kept[err_log_lines];
    int nkept = 0;
    std::string_view status, with_speed, error;
    bool has_status = false, has_speed = false, has_error = false;
    lines_backwards(tail, log_line_ends, [&](std::string_view line) {
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty())
            return true;
        if (nkept < err_log_lines)
            kept[nkept++] = line;
        bool is_status = is_digit(line[0]) && line.find(" bytes") != line.npos &&
                         line.find("copied") != line.npos;
        if (is_status && !has_status) {
            status = line;
            has_status = true;
        }
        // The speed comes from the last status line that gives one; a
        // later one without a comma leaves it standing.
        if (is_status && !has_speed && line.find(',') != line.npos) {
            with_speed = line;
            has_speed = true;
        }
        if (!has_error && starts_with(line, "ERROR:")) {
            error = line.substr(6);
            while (!error.empty() && error.front() == ' ')
                error.remove_prefix(1);
            has_error = true;
        }
        return !(nkept == err_log_lines && has_status && has_speed && has_error);
    });

    std::string_view speed;
    if (has_status) {
        if (bytes != 0) {
            // The number at the start, terminated for strtod; a number
            // longer than this is none that a copy reports.
            char num[128];
            std::size_t n = std::min(status.size(), sizeof num - 1);
            std::memcpy(num, status.data(), n);
            num[n] = '\0';
            frac = std::strtod(num, nullptr) / static_cast<double>(bytes);
        }
    }
    if (has_speed) {
        std::size_t comma = with_speed.rfind(',');
        speed = with_speed.substr(std::min(with_speed.size(), comma + 2));
    }
    out.frac = frac > 1.0 ? 1.0 : frac;
    set_text(out.speed, speed);
    out.nlines = nkept;
    for (int i = 0; i < nkept; ++i) {
        std::string_view l = kept[nkept - 1 - i];
        set_text(out.lines[i], l.substr(0, utf8_cut(l, err_log_cut)));
    }
    out.has_error = has_error;
    set_text(out.error, error);
}

long grow_start(std::FILE *log) {
    long start = 0;
    char buf[grow_chunk + 1];
    while (std::fgets(buf, sizeof buf, log)) {
        std::string_view line(buf);
        std::size_t g = line.find("GROW ");
        if (g == line.npos)
            continue;
        std::size_t s = line.find(" start=", g);
        if (s == line.npos)
            continue;
        start = std::strtol(buf + s + 7, nullptr, 10);
    }
    return start;
}

int spawn_backend() {
    // Only a usable disk is ever handed to the back end, whatever called.
    if (!disk_selected())
        return -1;
    const char *prog = env_or("KAVRIN_ISO_BACKEND", default_backend);
    ::unlink(prog_path);
    ::unlink(log_path);
    // The pid file of an earlier back end would name a process that is gone
    // (or, by now, another one) if this start fails.
    ::unlink(pid_path);
    ::setenv("KAVRIN_PROGRESS_FILE", prog_path, 1);
    ::setenv("KAVRIN_NO_REBOOT", "1", 1);
    if (!std::getenv("KAVRIN_PAYLOAD"))
        ::setenv("KAVRIN_PAYLOAD", default_payload, 1);

    std::string program = prog;
    std::string name = disks[sel].name;
    std::string name2 = name;
    std::string disk_opt = "--disk", erase_opt = "--yes-erase", dry_opt = "--dry-run";
    const char *dry = std::getenv("KAVRIN_INSTALLER_DRY");
    char *argv[] = {program.data(), disk_opt.data(),
                    name.data(),    erase_opt.data(),
                    name2.data(),   dry && dry[0] == '1' ? dry_opt.data() : nullptr,
                    nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The log sits in a shared directory: never follow a link planted there.
    posix_spawn_file_actions_addopen(&fa, 1, log_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(&at,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    child = 0;
    child_done = 0;
    child_rc = 0;
    prog_pct = 0;
    nerr_log = 0;
    dry_done = 0;
    prog_text[0] = '\0';
    dd_frac = 0;
    dd_speed[0] = '\0';
    err_msg[0] = '\0';

    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog, &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    t_start_ms = now_ms();
    if (rc != 0) {
        child = 0;
        set_text(err_msg, tr2("無法啟動安裝程式（kavrin-iso-install）。",
                              "Cannot start kavrin-iso-install."));
        page = PAGE_ERROR;
        return -1;
    }
    child = pid;
    kavrin::unique_fd pf(
        ::open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (pf) {
        std::string text = std::to_string(pid) + "\n";
        [[maybe_unused]] ssize_t n = ::write(pf.get(), text.data(), text.size());
    }
    return 0;
}

int poll_backend() {
    int changed = 0;

    // The back end is reaped before its files are read: what it wrote just
    // before it ended is then in them, so the outcome is decided on its last
    // percentage and its last ERROR: line, not on those of the poll before.
    int st = 0;
    bool reaped = child != 0 && !child_done && ::waitpid(child, &st, WNOHANG) == child;

    std::string text;
    if (read_tail(prog_path, progress_max, progress_max, text, "\n")) {
        progress_line p;
        parse_progress(text, prog_pct, p);
        if (p.pct != prog_pct || std::strcmp(p.text, prog_text) != 0) {
            prog_pct = p.pct;
            set_text(prog_text, p.text);
            changed = 1;
        }
    }

    if (read_tail(log_path, log_back, log_max, text, log_line_ends)) {
        log_tail t;
        parse_log_tail(text, img_bytes, dd_frac, t);
        if (t.frac != dd_frac || std::strcmp(t.speed, dd_speed) != 0) {
            dd_frac = t.frac;
            set_text(dd_speed, t.speed);
            changed = 1;
        }
        if (t.has_error)
            set_text(err_msg, t.error);
        std::memcpy(err_log, t.lines, sizeof err_log);
        nerr_log = t.nlines;
    }

    if (!reaped)
        return changed;
    child_done = 1;
    child_rc = WIFSIGNALED(st) ? WTERMSIG(st) + 128 : WEXITSTATUS(st);

    bool dry_asked = std::getenv("KAVRIN_INSTALLER_DRY") != nullptr;
    if (child_rc == 0 && prog_pct >= 100) {
        if (sel >= 0 && sel < ndisks && !dry_asked)
            set_language();
        go_outcome_page(PAGE_DONE);
    } else if (child_rc == 0 && dry_asked) {
        dry_done = 1;
        go_outcome_page(PAGE_DONE);
    } else {
        if (!err_msg[0]) {
            std::snprintf(
                err_msg, sizeof err_msg,
                tr2("安裝程式意外結束（代碼 %d）。", "The installer ended unexpectedly (code %d)."),
                child_rc);
        }
        go_outcome_page(PAGE_ERROR);
    }
    return 1;
}
