#include "session.h"

#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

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

// Copies TEXT into a fixed field of a login record, cut to its size; the
// record format lets a full field go without a terminating zero.
template <std::size_t N>
void put_field(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

utmpx login_record(short type, std::string_view line, std::string_view user, pid_t pid) {
    utmpx ut{};
    ut.ut_type = type;
    ut.ut_pid = pid;
    put_field(ut.ut_line, line);
    // The id names the entry that the logout replaces: the line's last
    // characters, as far as they fit.
    std::size_t id_size = sizeof ut.ut_id;
    put_field(ut.ut_id, line.size() > id_size ? line.substr(line.size() - id_size) : line);
    put_field(ut.ut_user, user);
    ut.ut_session = ::getsid(pid);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    ut.ut_tv.tv_sec = static_cast<decltype(ut.ut_tv.tv_sec)>(now.tv_sec);
    ut.ut_tv.tv_usec = static_cast<decltype(ut.ut_tv.tv_usec)>(now.tv_usec);
    return ut;
}

// utmp is only written when it exists: without it the machine keeps no
// record of who is logged in. wtmp is appended to, also only when it exists.
void write_records(const etc_paths &paths, const utmpx &ut) {
    if (::access(paths.utmp, F_OK) == 0 && ::utmpxname(paths.utmp) == 0) {
        ::setutxent();
        ::pututxline(&ut);
        ::endutxent();
    }
    if (::access(paths.wtmp, F_OK) == 0)
        ::updwtmpx(paths.wtmp, &ut);
}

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

// Runs ACT, which sends a hangup to our own process group, with that signal
// ignored; whatever disposition we were started with comes back afterwards.
template <typename Act>
void without_hangup(Act act) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, &old);
    act();
    ::sigaction(SIGHUP, &old, nullptr);
}

// Hangs the controlling terminal up for every descriptor open on it, ours
// included, ignoring the hangup signal it sends to us.
void hang_up_terminal() {
    // Needs the right to configure terminals; without it the old
    // descriptors stay, as they would anyway for an unprivileged login.
    without_hangup([] { ::vhangup(); });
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
    // It acts on the controlling terminal, whichever that is: when this one
    // could not be made ours (the program was started as a job inside
    // another session), it would hang up the terminal of whoever started
    // the program instead.
    if (::tcgetsid(fd.get()) == ::getsid(0)) {
        hang_up_terminal();
        fd.reset();
        if (auto f = open_controlling(path, fd))
            return f;
    }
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

namespace {

// The terminal line a session on the terminal NAME is recorded under: the
// name without "/dev/", or for "-" that of standard input; "" when there is
// no terminal to name.
std::string session_line(std::string_view name) {
    if (name != "-")
        return std::string(short_tty_name(name));
    const char *path = ::ttyname(STDIN_FILENO);
    return path ? std::string(short_tty_name(path)) : std::string();
}

// Writes the login of USER on LINE by process PID to the utmp file (only
// when it exists) and the wtmp file; record_logout marks it ended.
void record_login(const etc_paths &paths, std::string_view line, std::string_view user, pid_t pid) {
    utmpx ut = login_record(USER_PROCESS, line, user, pid);
    write_records(paths, ut);
}

void record_logout(const etc_paths &paths, std::string_view line, pid_t pid) {
    utmpx ut = login_record(DEAD_PROCESS, line, "", pid);
    write_records(paths, ut);
}

volatile sig_atomic_t stop_requested = 0;

void note_stop(int) {
    stop_requested = 1;
}

// Only there to wake the program's wait when the session ends.
void note_child_end(int) {}

// The program's part once the session runs in CHILD: when STARTED says
// that the shell was executed, it records the login; it waits for the
// session to end and records that too. A request to stop (SIGTERM, or
// SIGHUP from whoever started us) is passed on to the shell as a hangup,
// which ends an interactive shell, and the wait goes on, so that the logout
// is recorded all the same.
int supervise(pid_t child, int started, const std::string &line, std::string_view user,
              const etc_paths &paths) {
    // The terminal is the session's; the program keeps no descriptor of it.
    kavrin::unique_fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    for (int target = 0; target <= 2; ++target)
        ::dup2(null.get(), target);
    null.reset();

    // The requests to stop and the end of the session are only taken while
    // the program sleeps in ppoll, which unblocks them atomically: one that
    // came between a look at the flag and the wait would otherwise go
    // unnoticed until the session ended by itself.
    struct sigaction child_end {};
    child_end.sa_handler = note_child_end;
    sigemptyset(&child_end.sa_mask);
    ::sigaction(SIGCHLD, &child_end, nullptr);
    sigset_t taken, waiting;
    sigemptyset(&taken);
    for (int sig : {SIGHUP, SIGTERM, SIGCHLD})
        sigaddset(&taken, sig);
    ::sigprocmask(SIG_BLOCK, &taken, &waiting);
    for (int sig : {SIGHUP, SIGTERM, SIGCHLD})
        sigdelset(&waiting, sig);

    bool forwarded = false;
    auto pass_on_stop = [&] {
        if (stop_requested && !forwarded) {
            ::kill(child, SIGHUP);
            forwarded = true;
        }
    };
    bool shell_started = false;
    for (;;) {
        pass_on_stop();
        pollfd told_fd{started, POLLIN, 0};
        if (::ppoll(&told_fd, 1, nullptr, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char told;
        ssize_t got = ::read(started, &told, 1);
        if (got < 0 && errno == EINTR)
            continue;
        shell_started = got == 0;
        break;
    }
    if (shell_started && !line.empty())
        record_login(paths, line, user, child);
    // A hangup passed on while the session was still being set up reached
    // a process that was not the shell yet and only noted it; the shell
    // gets it again.
    if (shell_started)
        forwarded = false;
    int status = 0;
    for (;;) {
        pass_on_stop();
        pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child)
            break;
        if (got < 0 && errno != EINTR)
            break;
        if (got == 0)
            ::ppoll(nullptr, 0, nullptr, &waiting);
    }
    if (shell_started && !line.empty())
        record_logout(paths, line, child);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// The session's own process: the terminal, the user's identity, the
// working directory, the environment, then the shell. Returns only what
// failed.
session_end run_shell(const user_entry &entry, const std::string &shell, const group_list &groups,
                      const std::string &lang, std::string_view term, const etc_paths &paths) {
    // The mode is only narrowed once the terminal really is the user's.
    if (::fchown(STDIN_FILENO, static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid)) == 0)
        ::fchmod(STDIN_FILENO, 0600);

    if (auto f = switch_identity(entry, groups))
        return {*f, 1};

    const char *home = entry.home[0] ? entry.home : "/";
    if (::chdir(home) != 0) {
        std::printf("No home directory %s, using /\n", home);
        if (::chdir("/") != 0)
            return {fault{"/", errno}, 1};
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
    return {fault{shell, errno}, 1};
}

} // namespace

session_end start_session(user_entry &entry, std::string_view term, const settings &options,
                          const etc_paths &paths) {
    std::string shell = choose_shell(entry, options.fallback_shell, is_executable);
    group_list groups = collect_groups(entry.name, entry.gid, paths);
    std::string lang = read_lang(paths.locale_conf);
    std::string line = session_line(options.tty);

    // The program stays as the shell's parent, as root, to record the end
    // of the session in utmp, which the user cannot write. The shell gets
    // the terminal as the leader of a session of its own, when the program
    // led the terminal's session; otherwise it stays in the session the
    // program was started in. Giving the terminal up signals our own
    // process group, so the hangup is ignored meanwhile.
    bool leads_terminal = ::tcgetsid(STDIN_FILENO) == ::getpid();
    if (leads_terminal)
        without_hangup([] { ::ioctl(STDIN_FILENO, TIOCNOTTY); });
    // Closed by the exec of the shell, or told a byte first when the
    // session fails before it: only a session whose shell started is
    // recorded.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0)
        return {fault{"pipe", errno}, 1};
    // Caught from before the fork, so that no request to stop can come
    // while the program cannot pass it on yet; the session's process sets
    // all signals back to their defaults before the shell starts.
    struct sigaction stop {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGHUP, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    pid_t child = ::fork();
    if (child < 0)
        return {fault{"fork", errno}, 1};
    if (child > 0) {
        ::close(started[1]);
        kavrin::unique_fd started_read(started[0]);
        // The program lives on as root for the whole session: it keeps the
        // name only, not the password hash.
        explicit_bzero(entry.hash, sizeof entry.hash);
        return {std::nullopt, supervise(child, started_read.get(), line, entry.name, paths)};
    }
    ::close(started[0]);
    if (leads_terminal) {
        ::setsid();
        ::ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    }
    session_end failed = run_shell(entry, shell, groups, lang, term, paths);
    ssize_t told = ::write(started[1], "!", 1);
    (void)told;
    return failed;
}

} // namespace getty
