/*
 * Starts external programs for tests, over three pipes or on a pseudo-terminal, and gives test
 * code throwaway directories and forked children in fresh namespaces. Both ways of starting a
 * program build the environment before the fork; the child then resets its signals, runs the
 * caller's hook and execs, ending with 127 if the exec fails. The parent polls non-blocking
 * descriptors against a single steady-clock deadline and then reaps the child. On a terminal, all
 * reading goes through read_some into one buffer, so text that arrives while sending or waiting is
 * still there for a later expect.
 */
#include "testsupport.h"

#include "unique_fd.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace ts {
namespace {

using clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". The cast truncates, so
// a remainder of 0.9 ms already counts as expired.
int ms_left(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Folds a wait status into one number the way a shell does: exit 3 gives 3, death by SIGKILL gives
// 128 + 9 = 137. SIGNALED may be null and is only ever set to true, so the caller must initialise
// it.
int decode_status(int wstatus, bool *signaled) {
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) {
        if (signaled)
            *signaled = true;
        return 128 + WTERMSIG(wstatus);
    }
    return -1;
}

// Builds the child's environment: ours (or nothing), with EXTRA added or
// replacing entries of the same name.
std::vector<std::string> make_env(bool clear, const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    if (!clear)
        for (char **e = environ; *e; ++e)
            env.emplace_back(*e);
    for (const auto &kv : extra) {
        // The name keeps its '=', so for "A=b" the prefix compared is "A=" and an entry such as
        // "AB=1" is left alone. A repeated name within EXTRA ends up with its last value.
        auto name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(env,
                      [&](const std::string &e) { return e.compare(0, name.size(), name) == 0; });
        env.push_back(kv);
    }
    return env;
}

// The pointers refer to the characters inside V, which must therefore outlive the result and stay
// unmodified. The trailing null is how execve finds the end of the array.
std::vector<char *> c_vector(std::vector<std::string> &v) {
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// ARGS must not be empty. A bare name is looked up in the PATH of this process, not in the PATH
// that ENV may carry, and argv[0] stays as the caller wrote it even when the path was resolved.
[[noreturn]] void exec_child(std::vector<std::string> args, std::vector<std::string> env) {
    auto argv = c_vector(args);
    auto envp = c_vector(env);
    std::string path = args[0];
    if (path.find('/') == std::string::npos) {
        std::string found = find_tool(path);
        if (!found.empty())
            path = found;
    }
    execve(path.c_str(), argv.data(), envp.data());
    dprintf(2, "testsupport: exec %s: %s\n", path.c_str(), strerror(errno));
    // _exit skips the exit handlers and stdio buffers inherited from the test runner, which would
    // otherwise run or be flushed a second time in the child.
    _exit(127);
}

// The kernel's own layout of a signal action; all zero is SIG_DFL.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// Programs under test start with every signal at its default action and
// none blocked, whatever the test runner was given: make, for one, leaves
// the C library's own real-time signals ignored for its children, and
// ignored dispositions survive exec. Those two are out of sigaction's reach,
// so the kernel call is used for every signal.
void reset_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        // The kernel refuses to change the action of these two.
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        kernel_sigaction k{};
        // The last argument is the size of the kernel's signal set, not of the C library's larger
        // sigset_t; the call fails if it does not match.
        syscall(SYS_rt_sigaction, sig, &k, nullptr, sizeof k.mask);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void set_nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The directory of the built programs: KAVRIN_BIN_DIR when set.
std::string bin_dir() {
    const char *dir = getenv("KAVRIN_BIN_DIR");
    // A variable that is set but empty counts as unset, here and in source_dir().
    return dir && *dir ? dir : KAVRIN_BIN_DIR_DEFAULT;
}

} // namespace

bool in_ci() {
    const char *ci = getenv("CI");
    // Empty, "0" and "false" mean no; any other value, even "no", counts as CI.
    return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

bool is_root() {
    return geteuid() == 0;
}

std::string program(std::string_view name) {
    return bin_dir() + "/" + std::string(name);
}

std::string source_dir() {
    const char *dir = getenv("KAVRIN_SOURCE_DIR");
    return dir && *dir ? dir : KAVRIN_SOURCE_DIR_DEFAULT;
}

// The order matters: open every directory to keep, cover /tmp, recreate the paths, then bind each
// directory back through its descriptor.
std::string private_tmp(const std::string &source, const std::vector<std::string> &keep) {
    std::string bin = bin_dir();
    std::vector<std::string> dirs = keep;
    for (const std::string &d : {source_dir(), bin}) {
        // Matches only at the start of the path. Entries from KEEP are taken as they are, wherever
        // they lie.
        if (d.rfind("/tmp/", 0) == 0)
            dirs.push_back(d);
    }
    // Held open across the new mount, which hides their old paths.
    std::vector<kavrin::unique_fd> fds;
    for (const std::string &d : dirs) {
        fds.emplace_back(open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fds.back())
            return "open " + d + ": " + strerror(errno);
    }
    // The fresh tmpfs gets the world-writable, sticky mode that /tmp normally has.
    int rc = source.empty() ? mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
                            : mount(source.c_str(), "/tmp", nullptr, MS_BIND, nullptr);
    if (rc != 0)
        return std::string("mount over /tmp: ") + strerror(errno);
    for (size_t k = 0; k < dirs.size(); ++k) {
        const std::string &d = dirs[k];
        // Creates each prefix in turn: "/tmp/a/b" gives "/tmp", "/tmp/a" and "/tmp/a/b". Results
        // are ignored because many of these exist already; a directory that is really missing
        // shows up as a failed bind below. With a SOURCE bound over /tmp, the new directories are
        // created inside SOURCE itself.
        for (size_t i = 1; i <= d.size(); ++i) {
            if (i == d.size() || d[i] == '/')
                mkdir(d.substr(0, i).c_str(), 0755);
        }
        // fds and dirs run in parallel, so index k names the descriptor opened for this path
        // before it was hidden. MS_REC brings along whatever is mounted below it.
        std::string from = "/proc/self/fd/" + std::to_string(fds[k].get());
        if (mount(from.c_str(), d.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "bind " + d + ": " + strerror(errno);
    }
    return "";
}

std::string find_tool(std::string_view tool) {
    const char *p = getenv("PATH");
    // The system directories go last, so a tool found on the caller's PATH wins over one of the
    // same name there.
    std::string path = std::string(p ? p : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string cand = path.substr(start, end - start) + "/" + std::string(tool);
        // Empty components, as in "/bin::/usr/bin", are skipped rather than read as the current
        // directory.
        if (end > start && access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return {};
}

RunResult run(const RunOptions &opts) {
    RunResult r;
    if (opts.args.empty())
        return r;
    int in[2], out[2], err[2];
    // Close-on-exec matters for the child: dup2 clears the flag on 0, 1 and 2 only, so the program
    // keeps no other pipe end. Holding the write end of its own input, it would never see end of
    // file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        r.err = "testsupport: pipe failed";
        return r;
    }
    auto env = make_env(opts.clear_env, opts.env);
    pid_t pid = fork();
    if (pid < 0) {
        r.err = "testsupport: fork failed";
        return r;
    }
    if (pid == 0) {
        // A process group of its own lets the parent kill the program's descendants together with
        // it.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        reset_signals();
        // Done before the hook, so the directory is entered with the runner's credentials even if
        // the hook drops them.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
            dprintf(2, "testsupport: chdir %s: %s\n", opts.cwd.c_str(), strerror(errno));
            _exit(127);
        }
        if (opts.in_child)
            opts.in_child();
        exec_child(opts.args, std::move(env));
    }
    // The parent's copies of the child's ends have to go, or the reads below would never reach end
    // of file and every run would last until the timeout.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    set_nonblock(in[1]);
    set_nonblock(out[0]);
    set_nonblock(err[0]);

    // Ignore SIGPIPE while feeding a child that may not read its input.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);

    size_t written = 0;
    int fd_in = in[1];
    // With nothing to send, the child sees end of file at once.
    if (opts.stdin_data.empty()) {
        close(fd_in);
        fd_in = -1;
    }
    int fd_out = out[0], fd_err = err[0];
    auto deadline = clock::now() + std::chrono::milliseconds(opts.timeout_ms);
    // Runs until both outputs are closed, not until the child exits: a descendant that inherited
    // one of them keeps the loop going up to the deadline. Unsent input does not hold it up.
    while (fd_out >= 0 || fd_err >= 0) {
        pollfd fds[3];
        int n = 0;
        if (fd_out >= 0)
            fds[n++] = {fd_out, POLLIN, 0};
        if (fd_err >= 0)
            fds[n++] = {fd_err, POLLIN, 0};
        if (fd_in >= 0)
            fds[n++] = {fd_in, POLLOUT, 0};
        int left = ms_left(deadline);
        // The deadline is checked before polling, so a child that writes without pause still times
        // out. An interrupted poll leaves the revents fields at zero and the loop simply goes
        // round again.
        if (left == 0 || poll(fds, n, left) == 0) {
            r.timed_out = true;
            // The group kill reaches descendants; the second one covers a child that has not yet
            // made its group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < n; ++i) {
            // Any event counts, not just readable data: a hang-up or error is resolved by the read
            // or write that follows.
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (fd == fd_in) {
                ssize_t w =
                    write(fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A hard error, such as EPIPE from a child that closed its input, is treated as if
                // everything had been written, so the descriptor is closed and no longer polled.
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    written = opts.stdin_data.size();
                if (written == opts.stdin_data.size()) {
                    close(fd_in);
                    fd_in = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                (fd == fd_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Setting the variable to -1 takes the stream out of the next poll and counts
                // towards the loop's end.
                close(fd);
                (fd == fd_out ? fd_out : fd_err) = -1;
            }
        }
    }
    for (int fd : {fd_in, fd_out, fd_err})
        if (fd >= 0)
            close(fd);
    sigaction(SIGPIPE, &old, nullptr);

    int wstatus = 0;
    // The output is closed; the child should be gone soon. Do not hang if it
    // keeps running with its output elsewhere.
    for (;;) {
        // Polled once per millisecond so the same deadline still applies. After a timeout above,
        // the deadline is normally past already, so the child is killed again and reaped by the
        // blocking wait.
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid)
            break;
        if (w < 0) {
            wstatus = -1;
            break;
        }
        if (ms_left(deadline) == 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        usleep(1000);
    }
    // A child killed at the deadline normally reports 137 with signaled set, next to timed_out; -1
    // is kept for a wait that failed.
    r.status = wstatus == -1 ? -1 : decode_status(wstatus, &r.signaled);
    return r;
}

RunResult run(std::vector<std::string> args, std::string_view stdin_data) {
    RunOptions o;
    o.args = std::move(args);
    o.stdin_data = std::string(stdin_data);
    return run(o);
}

RunResult sh(std::string_view script) {
    return run({"/bin/sh", "-c", std::string(script)});
}

TempDir::TempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavrin-test.XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory with mode 0700, hence the chmod.
    // On failure path_ stays empty, which callers can test and which makes the destructor do
    // nothing.
    if (mkdtemp(tmpl.data()) == nullptr)
        return;
    chmod(tmpl.c_str(), 0755);
    path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool write_file(const std::string &path, std::string_view data, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, as retrying it could loop forever.
        if (w <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // The mode given to open is reduced by the umask and ignored for a file that exists; this sets
    // it exactly. With umask 022, 0666 would otherwise become 0644.
    fchmod(fd, mode);
    // Some file systems report a failed write only at close, so its result counts.
    return close(fd) == 0;
}

// Reads until end of file instead of asking for the size, so files under /proc, which report size
// 0, work too. An empty file gives an empty string, a failure gives nullopt.
std::optional<std::string> read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        s.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return s;
}

std::string in_namespaces(int flags, const std::function<std::string()> &body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "testsupport: pipe failed";
    // Text still buffered in stdio would be copied into the child and could appear twice if BODY
    // flushes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return "testsupport: fork failed";
    if (pid == 0) {
        close(p[0]);
        std::string msg;
        // Each step runs only if the previous one worked. Without the private remount, mounts made
        // by BODY could propagate back to the host where its mounts are shared.
        if (unshare(flags) != 0) {
            msg = std::string("unshare: ") + strerror(errno);
        } else if ((flags & CLONE_NEWNS) &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            msg = std::string("mount --make-rprivate /: ") + strerror(errno);
        } else if ((flags & CLONE_NEWNET) && sh("ip link set lo up").status != 0) {
            msg = "ip link set lo up failed";
        } else {
            msg = body();
        }
        size_t done = 0;
        while (done < msg.size()) {
            ssize_t w = write(p[1], msg.data() + done, msg.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        // Status 0 even when there is a message: failures travel through the pipe, so any other
        // status means that BODY exited or crashed by itself.
        _exit(0);
    }
    // Needed for the read loop to see end of file once the child is gone.
    close(p[1]);
    std::string msg;
    char buf[4096];
    // The pipe is emptied before waiting: a message larger than the pipe holds would block the
    // child in write while the parent waited for it to exit.
    for (;;) {
        ssize_t got = read(p[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        msg.append(buf, static_cast<size_t>(got));
    }
    close(p[0]);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Added after whatever arrived through the pipe. A BODY that calls exit(3) gives "namespace
    // child ended with status 3", a segmentation fault gives 139.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        bool sig = false;
        int st = decode_status(wstatus, &sig);
        msg += (msg.empty() ? "" : "\n") + std::string("namespace child ended with status ") +
               std::to_string(st);
    }
    return msg;
}

std::string in_net_mount_ns(const std::function<std::string()> &body) {
    return in_namespaces(CLONE_NEWNET | CLONE_NEWNS, body);
}

std::optional<Pty> Pty::spawn(const PtyOptions &opts, std::string *error) {
    auto fail = [&](const char *what) -> std::optional<Pty> {
        if (error)
            *error = std::string(what) + ": " + strerror(errno);
        return std::nullopt;
    };
    if (opts.args.empty())
        return fail("no program");
    // O_NOCTTY keeps the terminal from becoming the test runner's own, and O_CLOEXEC keeps the
    // master out of the program; a copy there would prevent the hang-up when ours is closed.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return fail("posix_openpt");
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return fail("grantpt");
    }
    char name[128];
    if (ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return fail("ptsname");
    }
    winsize ws{};
    ws.ws_row = opts.rows;
    ws.ws_col = opts.cols;
    // Set before the fork, so the program finds the right size at its first query.
    ioctl(m, TIOCSWINSZ, &ws);

    auto env = make_env(opts.clear_env, opts.env);
    pid_t pid = fork();
    if (pid < 0) {
        close(m);
        return fail("fork");
    }
    if (pid == 0) {
        // Has to come before TIOCSCTTY: only a session leader without a controlling terminal can
        // acquire one.
        setsid();
        reset_signals();
        if (opts.controlling) {
            int s = open(name, O_RDWR);
            // 126 tells a terminal that could not be set up from a failed exec, which gives 127.
            if (s < 0 || ioctl(s, TIOCSCTTY, 0) != 0)
                _exit(126);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            if (s > 2)
                close(s);
        } else {
            int n = open("/dev/null", O_RDWR);
            dup2(n, 0);
            dup2(n, 1);
            dup2(n, 2);
            if (n > 2)
                close(n);
        }
        if (opts.in_child)
            opts.in_child();
        exec_child(opts.args, std::move(env));
    }
    // send() and read_some() depend on EAGAIN instead of blocking.
    set_nonblock(m);
    Pty p;
    p.master_ = m;
    p.pid_ = pid;
    p.slave_ = name;
    p.survives_hangup_ = opts.survives_hangup;
    return p;
}

// The source is left without a master and marked as reaped, so its destructor neither closes the
// descriptor nor kills the program that now belongs to the new object.
Pty::Pty(Pty &&o) noexcept
    : master_(o.master_), pid_(o.pid_), slave_(std::move(o.slave_)), out_(std::move(o.out_)),
      seen_(o.seen_), reaped_(o.reaped_), status_(o.status_), survives_hangup_(o.survives_hangup_) {
    o.master_ = -1;
    o.pid_ = -1;
    o.reaped_ = true;
}

// The kill makes sure that the blocking wait returns, even for a program that ignores the hang-up
// caused by closing the master.
Pty::~Pty() {
    if (master_ >= 0)
        close(master_);
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// True means "worth calling again", not that data arrived: it also covers interrupted reads and a
// terminal that is closed for the moment. False means the time ran out, the poll failed or the pty
// is closed.
bool Pty::read_some(int timeout_ms) {
    if (master_ < 0)
        return false;
    pollfd pfd{master_, POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    if (r <= 0)
        return false;
    char buf[4096];
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
        out_.append(buf, static_cast<size_t>(got));
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    // EIO: every slave descriptor is closed, which for a program that hangs
    // its terminal up lasts only until it opens the terminal again.
    siginfo_t info{};
    // WNOWAIT leaves an exited child to be reaped by wait(), and si_pid stays 0 while it is still
    // running. The sleep is needed because poll returns at once on a hung-up terminal.
    if (survives_hangup_ && !reaped_ &&
        waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0) {
        usleep(1000);
        return true;
    }
    return false;
}

bool Pty::expect(std::string_view text, int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches all unclaimed output again after each read, so a text split over two reads is
        // still found. A match moves seen_ past it, so the same output cannot satisfy two calls.
        size_t at = out_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        int left = ms_left(deadline);
        if (left == 0 || !read_some(left))
            return out_.find(text, seen_) != std::string::npos;
    }
}

bool Pty::send(std::string_view text) {
    size_t done = 0;
    // The limit is for the whole text, and is looked at only when a write makes no progress, for
    // example because the terminal's input queue is full.
    auto deadline = clock::now() + std::chrono::seconds(5);
    while (done < text.size()) {
        ssize_t w = write(master_, text.data() + done, text.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (ms_left(deadline) == 0)
            return false;
        // Keep reading so that a program echoing its input cannot block us.
        read_some(10);
    }
    return true;
}

void Pty::drain(int timeout_ms) {
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // read_some waits for all the time left, so a false normally means the deadline or the end of
    // the output.
    while (ms_left(deadline) > 0 && read_some(ms_left(deadline))) {
    }
}

// The status is kept after the first success, since the process id may be reused once the child is
// reaped. A timeout leaves the child running, so the call can be repeated.
int Pty::wait(int timeout_ms) {
    if (reaped_)
        return status_;
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wstatus = 0;
        pid_t w = waitpid(pid_, &wstatus, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            status_ = decode_status(wstatus, nullptr);
            return status_;
        }
        if (w < 0 || ms_left(deadline) == 0)
            return -1;
        // Keep the pty drained so that the child is never blocked on output.
        if (!read_some(5))
            usleep(5000);
    }
}

void Pty::hang_up() {
    if (master_ >= 0)
        close(master_);
    // From here on reads and sends fail, and the destructor does not close the descriptor again.
    // The output collected so far stays, and the child can still be waited for.
    master_ = -1;
}

} // namespace ts
