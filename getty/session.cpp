#include "session.h"

#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace getty {
namespace {

// Signals 1 to 64 are reset before the shell starts.
constexpr int last_signal = 64;

bool is_executable(const char *path) {
    return ::access(path, X_OK) == 0;
}

// The kernel's own layout of a signal action; all zero is SIG_DFL with no
// flags and an empty mask.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // SIGKILL and SIGSTOP refuse, which is fine. The C library also refuses
    // its own two real-time signals, yet an ignored disposition of them
    // inherited from whoever started us (make does this) would survive the
    // exec into the user's shell; the kernel call resets them all the same.
    for (int sig = 1; sig <= last_signal; ++sig) {
        if (::sigaction(sig, &dfl, nullptr) == 0 || errno != EINVAL || sig == SIGKILL ||
            sig == SIGSTOP)
            continue;
        kernel_sigaction k{};
        ::syscall(SYS_rt_sigaction, sig, &k, nullptr, sizeof k.mask);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

std::optional<fault> switch_identity(const user_entry &entry, const group_list &groups) {
    auto uid = static_cast<uid_t>(entry.uid);
    auto gid = static_cast<gid_t>(entry.gid);
    bool already =
        ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid && ::getegid() == gid;
    if (!already) {
        if (::setgroups(groups.count, groups.ids.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0)
            return fault{"cannot switch user", errno};
    }
    // Also when nothing had to change: a saved user id of 0 would let the
    // shell become root again.
    if (entry.uid != 0 && (::setuid(0) == 0 || ::getuid() != uid || ::geteuid() != uid))
        return fault{"privileges were not dropped", EPERM};
    return std::nullopt;
}

namespace {

// Opens PATH as a terminal and makes it the controlling one, taking it over
// even when another session holds it.
std::optional<fault> open_controlling(const std::string &path, kavrin::unique_fd &out) {
    kavrin::unique_fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY));
    if (!fd)
        return fault{path, errno};
    if (!::isatty(fd.get()))
        return fault{path, ENOTTY};
    ::ioctl(fd.get(), TIOCSCTTY, 1);
    out = std::move(fd);
    return std::nullopt;
}

// Hangs the controlling terminal up for every descriptor open on it, ours
// included. The hangup signal it sends to us is ignored meanwhile; whatever
// disposition we were started with comes back afterwards.
void hang_up_terminal() {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &old);
    // Needs the right to configure terminals; without it the old
    // descriptors stay, as they would anyway for an unprivileged login.
    ::vhangup();
    ::sigaction(SIGHUP, &old, nullptr);
}

} // namespace

std::optional<fault> open_terminal(std::string_view name) {
    std::string path = device_path(name);
    // A path that does not fit is refused rather than cut, which could name
    // another device.
    if (path.size() >= device_path_size)
        return fault{path, ENAMETOOLONG};
    // Fails when we already lead a session, which is fine.
    ::setsid();
    kavrin::unique_fd fd;
    if (auto f = open_controlling(path, fd))
        return f;
    // The last session left the terminal owned by its user, who could open it
    // again and read what the next person types at the prompts. Until the
    // session is set up it belongs to the program alone.
    if (::fchown(fd.get(), ::geteuid(), ::getegid()) == 0)
        ::fchmod(fd.get(), 0600);
    // A process of the last session may still hold the terminal open and
    // would share the next user's typing with us. The hangup leaves every
    // descriptor opened before it dead; the terminal is then opened afresh.
    hang_up_terminal();
    fd.reset();
    if (auto f = open_controlling(path, fd))
        return f;
    for (int target = 0; target <= 2; ++target)
        if (fd.get() != target)
            ::dup2(fd.get(), target);
    // A descriptor that landed on 0, 1 or 2 is one of the standard ones now.
    if (fd.get() <= 2)
        fd.release();
    fd.reset();
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    return std::nullopt;
}

void apply_fixed_modes(int fd) {
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return;
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1c;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1a;
    ::tcsetattr(fd, TCSANOW, &t);
}

void set_echo(bool on) {
    termios t;
    if (::tcgetattr(STDIN_FILENO, &t) != 0)
        return;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
}

void set_env_nonempty(const char *name, std::string_view value) {
    if (value.empty())
        return;
    ::setenv(name, std::string(value).c_str(), 1);
}

fault start_session(const user_entry &entry, std::string_view term, const settings &options,
                    const etc_paths &paths) {
    std::string shell = choose_shell(entry, options.fallback_shell, is_executable);
    group_list groups = collect_groups(entry.name, entry.gid, paths);
    std::string lang = read_lang(paths.locale_conf);

    // The mode is only narrowed once the terminal really is the user's.
    if (::fchown(STDIN_FILENO, static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid)) == 0)
        ::fchmod(STDIN_FILENO, 0600);

    if (auto f = switch_identity(entry, groups))
        return *f;

    const char *home = entry.home[0] ? entry.home : "/";
    if (::chdir(home) != 0) {
        std::printf("No home directory %s, using /\n", home);
        if (::chdir("/") != 0)
            return fault{"/", errno};
    }

    ::clearenv();
    set_env_nonempty("HOME", home);
    set_env_nonempty("USER", entry.name);
    set_env_nonempty("LOGNAME", entry.name);
    set_env_nonempty("SHELL", shell);
    set_env_nonempty("TERM", term);
    set_env_nonempty("LANG", lang);
    set_env_nonempty("PATH", session_path(entry.uid));

    cat_file(paths.motd);
    reset_signals();
    // Descriptors inherited from whoever started the program carry its
    // rights, as a rule root's; the user's shell gets the terminal and nothing
    // else. They close with the exec, so that a failed one can still report.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    std::string argv0 = login_argv0(shell);
    char *argv[] = {argv0.data(), nullptr};
    ::execv(shell.c_str(), argv);
    return fault{shell, errno};
}

} // namespace getty
