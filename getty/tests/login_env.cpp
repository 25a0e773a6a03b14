#include "login_env.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace gt {
namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string shown(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7f)
            out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string bind_mount(const std::string &source, const std::string &target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return errno_text("bind " + source + " on " + target);
    return {};
}

std::string overlay(const std::string &lower, const std::string &upper, const std::string &work) {
    std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", lower.c_str(), "overlay", 0, options.c_str()) != 0)
        return errno_text("overlay on " + lower);
    return {};
}

// Builds the scene's /etc and /usr/bin inside the current mount namespace.
std::string mount_scene(const Scene &scene, const std::string &dir) {
    std::string etc_upper = dir + "/etc-upper", etc_work = dir + "/etc-work";
    std::string files = dir + "/etc-files";
    for (const auto &d : {etc_upper, etc_work, files})
        if (mkdir(d.c_str(), 0755) != 0)
            return errno_text("mkdir " + d);

    bool need_overlay = !scene.etc_missing.empty();
    std::vector<std::string> to_bind;
    for (const auto &[name, text] : scene.etc) {
        std::string host = "/etc/" + name;
        if (access(host.c_str(), F_OK) == 0) {
            if (!ts::write_file(files + "/" + name, text))
                return "cannot write fixture " + name;
            to_bind.push_back(name);
        } else {
            if (!ts::write_file(etc_upper + "/" + name, text))
                return "cannot write fixture " + name;
            need_overlay = true;
        }
    }
    for (const auto &name : scene.etc_missing) {
        // A character device 0/0 in the upper layer hides the lower file.
        std::string whiteout = etc_upper + "/" + name;
        if (mknod(whiteout.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
            return errno_text("whiteout " + name);
    }
    if (need_overlay)
        if (auto err = overlay("/etc", etc_upper, etc_work); !err.empty())
            return err;
    for (const auto &name : to_bind)
        if (auto err = bind_mount(files + "/" + name, "/etc/" + name); !err.empty())
            return err;

    if (!scene.usr_bin.empty()) {
        std::string upper = dir + "/bin-upper", work = dir + "/bin-work";
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
            return errno_text("mkdir bin overlay");
        for (const auto &[name, entry] : scene.usr_bin) {
            std::error_code ec;
            std::string target = upper + "/" + name;
            std::filesystem::copy_file(entry.first, target, ec);
            if (ec || chmod(target.c_str(), entry.second) != 0)
                return "cannot place " + name + " in /usr/bin";
        }
        if (auto err = overlay("/usr/bin", upper, work); !err.empty())
            return err;
    }
    for (const auto &[target, source] : scene.binds)
        if (auto err = bind_mount(source, target); !err.empty())
            return err;
    if (scene.login_records) {
        for (const char *d : {"/run", "/var/log"})
            if (mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0)
                return errno_text(std::string("tmpfs on ") + d);
        if (!ts::write_file("/var/log/wtmp", "", 0664) ||
            (scene.utmp_file && !ts::write_file("/run/utmp", "", 0664)))
            return "cannot make the login records";
    }
    return {};
}

std::string without_cr(std::string s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

std::string first_line(const ts::RunResult &r) {
    return r.out.substr(0, r.out.find('\n'));
}

// A process in a session of its own that makes PATH its controlling
// terminal and keeps it until it is killed. It must not keep the program's
// start gate (GATE) open.
pid_t hold_terminal(const std::string &path, int gate) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(gate);
    setsid();
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0)
        _exit(1);
    for (;;)
        pause();
}

// A process of an earlier session that kept PATH open: it reads whatever
// it can get until its descriptor stops working, then writes what it read
// and how the reading ended to OUT. It must not keep the start gate open.
pid_t leftover_reader(const std::string &path, int gate, const std::string &out) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char c;
        // Once the terminal is open, whatever comes later reaches it.
        while (pid > 0 && read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        return pid;
    }
    close(gate);
    close(ready[0]);
    signal(SIGHUP, SIG_IGN);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    close(ready[1]);
    std::string got;
    std::string ending = "cannot open";
    for (char buf[256]; fd >= 0;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        ending = n == 0 ? "end of input" : std::strerror(errno);
        break;
    }
    ts::write_file(out, got + "|" + ending);
    _exit(0);
}

// Waits a while for the leftover reader to finish and returns what it
// wrote; a reader that still reads is ended.
std::string finish_reader(pid_t pid, const std::string &out) {
    for (int i = 0; i < 5000; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return ts::read_file(out).value_or("no report");
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "|still reading";
}

} // namespace

bool Dialogue::expect(std::string_view text, int timeout_ms) {
    if (!error_.empty())
        return false;
    // The terminal turns each newline into "\r\n".
    std::string want;
    for (char c : text)
        want += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (pty_.expect(want, timeout_ms))
        return true;
    error_ = "did not see " + shown(text) + "; the terminal showed " + shown(pty_.output());
    return false;
}

void Dialogue::send(std::string_view text) {
    if (!error_.empty())
        return;
    sent_output_ = pty_.output().size();
    if (!pty_.send(text))
        error_ = "could not type " + shown(text);
    sent_at_ = now_seconds();
}

void Dialogue::send_hidden(std::string_view text) {
    if (!error_.empty())
        return;
    double deadline = now_seconds() + 10;
    for (;;) {
        // On a pty master the modes read are those of the slave.
        termios t{};
        if (tcgetattr(pty_.master(), &t) == 0 && !(t.c_lflag & ECHO))
            break;
        if (now_seconds() > deadline) {
            error_ = "echo was never switched off; the terminal showed " + shown(pty_.output());
            return;
        }
        usleep(2000);
    }
    send(text);
}

void Dialogue::check(bool ok, std::string_view what) {
    if (!ok && error_.empty())
        error_ = std::string(what) + "; the terminal showed " + shown(pty_.output());
}

double Dialogue::seconds_since_send() const {
    return now_seconds() - sent_at_;
}

Outcome run_getty(const Scene &scene, const std::function<void(Dialogue &)> &script) {
    Outcome outcome;
    ts::TempDir dir;
    if (dir.path().empty()) {
        outcome.error = "no temporary directory";
        return outcome;
    }
    std::string out_file = dir.file("output"), status_file = dir.file("status");
    std::string leftover_file = dir.file("leftover");
    std::string who_file = dir.file("who"), last_file = dir.file("last");
    std::string utmp_flag = dir.file("utmp-exists");

    outcome.error = ts::in_namespaces(CLONE_NEWNS | CLONE_NEWUTS, [&]() -> std::string {
        if (sethostname(scene.hostname.data(), scene.hostname.size()) != 0)
            return errno_text("sethostname");
        if (auto err = mount_scene(scene, dir.path()); !err.empty())
            return err;
        if (scene.fresh_devpts &&
            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0)
            return errno_text("mount devpts");

        // The program waits at this gate until its terminal name is bound.
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0)
            return errno_text("pipe");
        ts::PtyOptions opts;
        opts.args = {ts::program("kavrin-getty")};
        opts.args.insert(opts.args.end(), scene.args.begin(), scene.args.end());
        opts.clear_env = true;
        opts.env = scene.env;
        opts.controlling = scene.controlling;
        opts.survives_hangup = true;
        opts.in_child = [&] {
            close(gate[1]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(gate[0]);
            // Whatever the test process inherited stays out, so that every
            // descriptor the session gets beyond 0, 1 and 2 is the program's.
            close_range(3, ~0U, 0);
            if (scene.in_child)
                scene.in_child();
        };
        std::string spawn_error;
        auto pty = ts::Pty::spawn(opts, &spawn_error);
        close(gate[0]);
        if (!pty) {
            close(gate[1]);
            return "spawn: " + spawn_error;
        }
        std::string err;
        for (const auto &path : scene.tty_paths)
            if (err.empty())
                err = bind_mount(pty->slave_path(), path);
        if (err.empty() && scene.before_start)
            scene.before_start(pty->master());
        pid_t holder = -1;
        if (err.empty() && scene.held_by_another_session) {
            holder = hold_terminal(pty->slave_path(), gate[1]);
            // The holder has the terminal once its session is the terminal's.
            for (int i = 0; i < 2000 && tcgetsid(pty->master()) != holder; ++i)
                usleep(1000);
            if (tcgetsid(pty->master()) != holder)
                err = "the holder never got the terminal";
        }
        pid_t reader = -1;
        if (err.empty() && scene.leftover_reader) {
            reader = leftover_reader(pty->slave_path(), gate[1], leftover_file);
            if (reader < 0)
                err = errno_text("fork the leftover reader");
        }
        close(gate[1]);
        if (!err.empty())
            return err;

        Dialogue d(*pty);
        script(d);
        int status = pty->wait(20000);
        pty->drain(500);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        if (reader > 0)
            ts::write_file(leftover_file, finish_reader(reader, leftover_file));
        if (scene.login_records) {
            ts::write_file(who_file, ts::run({"who"}).out);
            // last shows a session that ended within the current second
            // as still running.
            for (time_t ended = time(nullptr); time(nullptr) == ended;)
                usleep(10000);
            ts::write_file(last_file, ts::run({"last"}).out);
            if (access("/run/utmp", F_OK) == 0)
                ts::write_file(utmp_flag, "");
        }
        ts::write_file(out_file, without_cr(pty->output()));
        ts::write_file(status_file, std::to_string(status));
        return d.error();
    });
    outcome.output = ts::read_file(out_file).value_or("");
    outcome.status = std::stoi(ts::read_file(status_file).value_or("-1"));
    outcome.leftover = ts::read_file(leftover_file).value_or("");
    outcome.who_after = ts::read_file(who_file).value_or("");
    outcome.last_after = ts::read_file(last_file).value_or("");
    outcome.utmp_exists = access(utmp_flag.c_str(), F_OK) == 0;
    return outcome;
}

ts::RunResult run_getty_on_pipes(const Scene &scene, std::string_view input) {
    ts::TempDir dir;
    std::string result_file = dir.file("result");
    ts::RunResult result;
    std::string err = ts::in_namespaces(CLONE_NEWNS | CLONE_NEWUTS, [&]() -> std::string {
        if (sethostname(scene.hostname.data(), scene.hostname.size()) != 0)
            return errno_text("sethostname");
        if (auto e = mount_scene(scene, dir.path()); !e.empty())
            return e;
        ts::RunOptions opts;
        opts.args = {ts::program("kavrin-getty")};
        opts.args.insert(opts.args.end(), scene.args.begin(), scene.args.end());
        opts.clear_env = true;
        opts.env = scene.env;
        opts.stdin_data = std::string(input);
        opts.in_child = scene.in_child;
        auto r = ts::run(opts);
        ts::write_file(result_file, std::to_string(r.status) + "\n" + r.out);
        return r.err.empty() ? std::string() : "standard error: " + r.err;
    });
    auto text = ts::read_file(result_file).value_or("-1\n");
    result.status = std::stoi(text.substr(0, text.find('\n')));
    result.out = text.substr(text.find('\n') + 1);
    result.err = err;
    return result;
}

Report parse_report(const std::string &output) {
    Report r;
    std::size_t begin = output.find("REPORT-BEGIN\n");
    std::size_t end = output.find("REPORT-END\n");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return r;
    r.found = true;
    std::string body = output.substr(begin + 13, end - begin - 13);
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t nl = body.find('\n', at);
        std::string line = body.substr(at, nl - at);
        at = nl == std::string::npos ? body.size() : nl + 1;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "env")
            r.env.push_back(value);
        else
            r.values[key] = value;
    }
    return r;
}

std::string install_shell(const ts::TempDir &dir, const std::string &name, mode_t mode) {
    std::string bin = dir.file("bin");
    mkdir(bin.c_str(), 0755);
    std::string target = bin + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(ts::program("getty-test-report"), target,
                               std::filesystem::copy_options::overwrite_existing, ec);
    chmod(target.c_str(), mode);
    return ec ? std::string() : target;
}

std::string sha512(std::string_view password) {
    return first_line(
        ts::run({"openssl", "passwd", "-6", "-salt", "gettytest", std::string(password)}));
}

std::string yescrypt(std::string_view password) {
    return first_line(ts::run({"mkpasswd", "-m", "yescrypt", std::string(password)}));
}

std::string passwd_line(std::string_view name, std::string_view hash, int uid, int gid,
                        std::string_view home, std::string_view shell) {
    std::string line(name);
    line += ":" + std::string(hash) + ":" + std::to_string(uid) + ":" + std::to_string(gid) +
            "::" + std::string(home) + ":" + std::string(shell) + "\n";
    return line;
}

} // namespace gt
