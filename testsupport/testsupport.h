// Test support for the integration tests: run built programs, temporary
// directories, bodies inside fresh namespaces, programs on a pty.
//
// Everything here reports failures as values (a status, an error string)
// so that tests decide how to assert; nothing throws.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ts {

// True when running under CI: a test that would skip must fail instead.
bool in_ci();
bool is_root();

// Skips the current test (or fails it under CI) unless running as root.
#define TS_REQUIRE_ROOT()                                                                          \
    do {                                                                                           \
        if (!::ts::is_root()) {                                                                    \
            if (::ts::in_ci())                                                                     \
                FAIL() << "this test needs root, and CI is set";                                   \
            GTEST_SKIP() << "this test needs root";                                                \
        }                                                                                          \
    } while (0)

// Skips the current test (or fails it under CI) unless TOOL is on PATH.
#define TS_REQUIRE_TOOL(tool)                                                                      \
    do {                                                                                           \
        if (::ts::find_tool(tool).empty()) {                                                       \
            if (::ts::in_ci())                                                                     \
                FAIL() << "this test needs " << (tool) << ", and CI is set";                       \
            GTEST_SKIP() << "this test needs " << (tool);                                          \
        }                                                                                          \
    } while (0)

// Path of a built program ("kavrin-gptgrow"): in KAVRIN_BIN_DIR when set,
// else in the build tree's bin directory.
std::string program(std::string_view name);
// Path of the source tree (for fixtures): KAVRIN_SOURCE_DIR when set, else
// the tree this was built from.
std::string source_dir();
// Full path of TOOL found on PATH (plus /sbin and /usr/sbin), or "".
std::string find_tool(std::string_view tool);

// Children started by run() and Pty::spawn() begin with every signal at its
// default action and an empty signal mask; `in_child` runs after that.
struct RunOptions {
    std::vector<std::string> args; // args[0] is the program; a bare name is searched on PATH
    std::vector<std::string> env; // "NAME=value" entries added to (or replacing in) the environment
    bool clear_env = false;       // start from an empty environment instead of ours
    std::string stdin_data;       // written to standard input, which is then closed
    std::string cwd;              // working directory of the child, if not empty
    int timeout_ms = 60000;       // the child's process group is killed after this
    std::function<void()> in_child; // runs in the child just before exec (setuid, ...)
};

struct RunResult {
    int status = -1;       // exit code, or 128 + signal number
    bool signaled = false; // killed by a signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

RunResult run(const RunOptions &opts);
RunResult run(std::vector<std::string> args, std::string_view stdin_data = {});
// /bin/sh -c SCRIPT, for set-up steps such as `ip link add ...`.
RunResult sh(std::string_view script);

// Collects failed expectations inside a namespace body or a child, which
// cannot use GoogleTest's assertions; an empty text means all held.
struct Errors {
    std::string text;
    void check(bool ok, const std::string &what) {
        if (!ok)
            text += what + "\n";
    }
    void eq(const std::string &got, const std::string &want, const std::string &what) {
        if (got != want)
            text += what + ":\n  got:  [" + got + "]\n  want: [" + want + "]\n";
    }
    void run(const RunResult &r, int status, const std::string &out, const std::string &err,
             const std::string &what) {
        if (r.status != status || r.out != out || r.err != err)
            text += what + ": status " + std::to_string(r.status) + " (want " +
                    std::to_string(status) + ")\n  out: [" + r.out + "] want [" + out +
                    "]\n  err: [" + r.err + "] want [" + err + "]\n";
    }
};

// A fresh directory under $TMPDIR (default /tmp), removed with everything in
// it when the object goes. Mode 0755 so that unprivileged children can enter.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

bool write_file(const std::string &path, std::string_view data, mode_t mode = 0644);
std::optional<std::string> read_file(const std::string &path);

// Runs BODY in a forked child that first unshares FLAGS (CLONE_NEWNET,
// CLONE_NEWNS, CLONE_NEWUTS, ...). A new mount namespace is made private
// recursively and a new network namespace gets its loopback up. BODY returns
// "" on success or a description of what failed; a child that crashes or
// exits otherwise is reported as such. GoogleTest assertions inside BODY are
// not seen by the parent: return a message instead.
std::string in_namespaces(int flags, const std::function<std::string()> &body);
// The common case: fresh network and mount namespaces.
std::string in_net_mount_ns(const std::function<std::string()> &body);

// Inside a private mount namespace: replaces /tmp with SOURCE bound over it
// (a fresh tmpfs when SOURCE is empty) while the directories in KEEP, the
// source tree and the directory of the built programs stay visible at their
// paths, since a fresh clone may well lie under /tmp. Returns "" or what
// failed.
std::string private_tmp(const std::string &source, const std::vector<std::string> &keep = {});

// A program running on a new pty, as a session leader.
struct PtyOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool clear_env = false;
    // When true the slave becomes the child's controlling terminal and its
    // standard input, output and error. When false the child only calls
    // setsid() and gets /dev/null on its standard descriptors; it is expected
    // to open the terminal itself (slave_path() names it).
    bool controlling = true;
    unsigned short rows = 24, cols = 80;
    std::function<void()> in_child;
    // The program hangs its terminal up and opens it again (as a login
    // program does): while it runs, a moment without any slave descriptor
    // is not the end of its output.
    bool survives_hangup = false;
};

class Pty {
  public:
    static std::optional<Pty> spawn(const PtyOptions &opts, std::string *error = nullptr);
    Pty(Pty &&other) noexcept;
    Pty &operator=(Pty &&) = delete;
    ~Pty();

    // Reads until TEXT has appeared in the output since the last expect (or
    // the start), or TIMEOUT_MS passes, or the pty closes.
    bool expect(std::string_view text, int timeout_ms = 10000);
    bool send(std::string_view text);
    // Collects whatever the program writes until it closes the pty or exits.
    void drain(int timeout_ms = 10000);
    // Waits for the child and returns its status as in RunResult (-1 on timeout).
    int wait(int timeout_ms = 10000);
    // Closes the master side, which hangs up the terminal.
    void hang_up();

    pid_t pid() const { return pid_; }
    int master() const { return master_; }
    const std::string &slave_path() const { return slave_; }
    // Everything read so far.
    const std::string &output() const { return out_; }

  private:
    Pty() = default;
    bool read_some(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    std::string slave_;
    std::string out_;
    size_t seen_ = 0; // where the next expect starts looking
    bool reaped_ = false;
    int status_ = -1;
    bool survives_hangup_ = false;
};

} // namespace ts
