// Set-up for tests that run the installer's back-end handling for real: the
// installer keeps its progress file, log, pid file and trace at fixed paths
// under /tmp and writes the trace to /dev/console, so every test runs in its
// own mount namespace with a private /tmp and a file standing in for the
// console.
#pragma once

#include "testsupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace flow {

// Inside a fresh mount namespace: a new tmpfs on /tmp that still shows the
// directory KEEP, the source tree and the directory of the built programs
// (any of which may lie under the old /tmp, as in a fresh clone there) at
// the same paths, and the file CONSOLE bound over /dev/console. Returns ""
// or what failed.
inline std::string private_tmp(const std::string &keep, const std::string &console) {
    std::string e = ts::private_tmp("", {keep});
    if (!e.empty())
        return e;
    if (!console.empty() &&
        ::mount(console.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind /dev/console: ") + std::strerror(errno);
    return "";
}

// Runs BODY inside a fresh mount namespace set up by private_tmp(KEEP,
// CONSOLE): what failed in the set-up, else what BODY returns.
inline std::string in_private_tmp(const std::string &keep, const std::string &console,
                                  const std::function<std::string()> &body) {
    return ts::in_namespaces(CLONE_NEWNS, [&]() -> std::string {
        std::string e = private_tmp(keep, console);
        return e.empty() ? body() : e;
    });
}

// A pty standing in for the console: what the installer writes to
// /dev/console can be read back from its master side. The test keeps the
// terminal side open so that the installer's opening and closing it never
// hangs it up.
class console {
  public:
    console() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        char *name = ::ptsname(master_);
        if (!name)
            return;
        path_ = name;
        termios t;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw output: the text arrives as it was written.
        if (slave_ >= 0 && ::tcgetattr(slave_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave_, TCSANOW, &t);
        }
    }
    ~console() {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    console(const console &) = delete;
    console &operator=(const console &) = delete;
    const std::string &path() const { return path_; }
    // Everything written so far, once at least AT_LEAST bytes have come or
    // the time is up: the terminal passes text on to its master side
    // asynchronously.
    std::string read_all(std::size_t at_least = 0, int timeout_ms = 5000) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                seen_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (seen_.size() >= at_least || timeout_ms <= 0)
                break;
            pollfd p{master_, POLLIN, 0};
            ::poll(&p, 1, 50);
            timeout_ms -= 50;
        }
        return seen_;
    }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_, seen_;
};

// Collects the differences found inside a namespace body, which cannot use
// GoogleTest's assertions: ts::Errors with comparisons of any printable
// values and of parts of a text.
struct checks : ts::Errors {
    template <typename A, typename B>
    void eq(const A &got, const B &want, const std::string &what) {
        check(got == want, what + ": got [" + testing::PrintToString(got) + "], want [" +
                               testing::PrintToString(want) + "]");
    }
    void has(const std::string &in, const std::string &part, const std::string &what) {
        check(in.find(part) != std::string::npos, what + ": [" + part + "] not in [" + in + "]");
    }
    void lacks(const std::string &in, const std::string &part, const std::string &what) {
        check(in.find(part) == std::string::npos,
              what + ": [" + part + "] unexpectedly in [" + in + "]");
    }
};

} // namespace flow
