/*
 * Runs a test body in a forked child that has its own user, network and mount namespaces, and
 * starts and watches background programs. Parent and child share three pipes: the child reports
 * its unshare result, the parent writes the id maps and answers, and the failure text comes back,
 * empty on success. spawn fills a process with a pid and a pipe to read; waiting, finishing and
 * killing then work on those fields, where -1 means reaped or closed.
 */
#include "userns.h"

#include "private_world.h"

#include "testsupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace userns {
namespace {

std::string errno_text(const std::string &what) {
    return what + ": " + strerror(errno);
}

// The child's part once its maps exist.
std::string enter() {
    if (const char *failed = private_world::enter())
        return errno_text(failed);
    // A new network namespace starts with its loopback interface down.
    if (ts::sh("ip link set lo up").status != 0)
        return "ip link set lo up failed";
    return "";
}

int ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

} // namespace

std::string run(const std::function<std::string()> &body) {
    int ready[2], go[2], result[2];
    if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(result, O_CLOEXEC))
        return errno_text("pipe");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return errno_text("fork");
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        close(result[0]);
        std::string msg;
        char byte = 0;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
            msg = errno_text("unshare");
            byte = 1;
        }
        // Byte 0 means the namespaces exist, 1 that unshare failed. The child must wait for the
        // answer, as enter() needs the id maps in place.
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            msg = "lost the parent";
        if (msg.empty())
            msg = enter();
        if (msg.empty())
            msg = body();
        size_t done = 0;
        while (done < msg.size()) {
            ssize_t w = write(result[1], msg.data() + done, msg.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        // Exits with 0 even when the body failed, because failures travel as text; another status
        // means the child died early.
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    // While the parent held this write end, the read loop below would never see end of file.
    close(result[1]);
    std::string msg;
    char byte = 1;
    if (read(ready[0], &byte, 1) == 1 && byte == 0) {
        if (!private_world::write_id_maps(pid))
            msg = errno_text("writing the id maps");
    }
    // Sent even after a failure, since the child blocks until it gets this byte.
    if (write(go[1], "x", 1) != 1 && msg.empty())
        msg = "child gone";
    close(go[1]);
    close(ready[0]);
    char buf[4096];
    // Must come before waitpid: a child whose message overfills the pipe can't exit until it is
    // read.
    for (;;) {
        ssize_t got = read(result[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        msg.append(buf, static_cast<size_t>(got));
    }
    close(result[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The number is the raw wait status: exit code 1 shows as 256, SIGKILL as 9.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        msg += "\nnamespace child ended abnormally (status " + std::to_string(status) + ")";
    return msg;
}

// Returns false only if the pipe or fork fails; a failed execve shows up later as exit status 127.
bool spawn(process &p, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e)
        envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<std::string> argv_text = args;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The duplicate loses close-on-exec, so descriptor 1 survives execve while the pipe's
        // original ends close.
        dup2(out[1], 1);
        std::vector<char *> argv, envp;
        for (auto &a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    p.pid = pid;
    p.out = out[0];
    return true;
}

bool process::wait_for_output(const std::string &text, int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    while (seen.find(text) == std::string::npos) {
        // Each poll gets only the time left: 5000 ms into a 20000 ms limit, it waits at most
        // 15000.
        int left = timeout_ms - ms_since(start);
        if (left <= 0 || out < 0)
            return false;
        pollfd pfd{out, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        char buf[4096];
        ssize_t got = read(out, buf, sizeof buf);
        if (got <= 0) {
            close(out);
            out = -1;
            return seen.find(text) != std::string::npos;
        }
        seen.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// The limit applies to the output and then afresh to the exit, so a call can take about twice
// TIMEOUT_MS. Death by a signal gives 128 plus its number, such as 143 for SIGTERM; a timeout
// kills the program and gives -1.
int process::finish(int timeout_ms) {
    // No program here writes a NUL byte: this reads until the output closes.
    wait_for_output(std::string(1, '\0'), timeout_ms);
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 || ms_since(start) > timeout_ms) {
            kill_now();
            return -1;
        }
        usleep(10000);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void process::kill_now() {
    // The guard matters: kill with pid -1 would signal every process the caller may signal.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    if (out >= 0) {
        close(out);
        out = -1;
    }
}

bool wait_path(const std::string &path, bool gone, int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct stat st;
        // lstat doesn't follow links, so a dangling symbolic link counts as present.
        bool present = lstat(path.c_str(), &st) == 0;
        if (present != gone)
            return true;
        if (ms_since(start) > timeout_ms)
            return false;
        usleep(10000);
    }
}

} // namespace userns
