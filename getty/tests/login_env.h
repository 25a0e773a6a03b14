// Test helpers for driving kavrin-getty for real: a scene of login files
// mounted over /etc inside a fresh mount and UTS namespace, the program on a
// pty bound onto a fixed terminal name, a scripted dialogue, and the report
// of the test shell.
#pragma once

#include "testsupport.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace gt {

struct Scene {
    // Files under /etc. Those the host has are replaced by bind mounts; the
    // others (nologin, locale.conf) appear through an overlay on /etc.
    std::map<std::string, std::string> etc;
    // Names under /etc hidden by the overlay.
    std::set<std::string> etc_missing;
    // Files added to /usr/bin through an overlay: name -> {source, mode}.
    std::map<std::string, std::pair<std::string, mode_t>> usr_bin;
    // Existing paths replaced by bind mounts: target -> source.
    std::map<std::string, std::string> binds;
    // The node name of the namespace ("" is allowed).
    std::string hostname = "kavrintest";
    // Existing device nodes that the pty is bound onto before the program starts.
    std::vector<std::string> tty_paths = {"/dev/tty5"};
    // The arguments after the program name.
    std::vector<std::string> args = {"tty5"};
    // True: the pty is already the program's controlling terminal and
    // standard input (for the "-" terminal). False: the program is a session
    // leader without a terminal and /dev/null as its standard descriptors.
    bool controlling = false;
    std::vector<std::string> env;
    // Mount a fresh devpts instance on /dev/pts first, so that the pty is
    // /dev/pts/0.
    bool fresh_devpts = false;
    // Runs on the pty master before the program starts (to preset modes).
    std::function<void(int master)> before_start;
    // Another session holds the terminal as its controlling terminal when
    // the program starts.
    bool held_by_another_session = false;
    // Runs in the program's process just before it is executed.
    std::function<void()> in_child;
    // A process of an earlier session holds the terminal open and reads
    // from it while the program runs.
    bool leftover_reader = false;
    // Fresh, empty login records: tmpfs over /run and /var/log, with an
    // empty /var/log/wtmp and, with UTMP_FILE, an empty /run/utmp.
    bool login_records = false;
    bool utmp_file = true;
};

// The script's view of the running program. Every step records the first
// thing that went wrong and turns the later steps into no-ops.
class Dialogue {
  public:
    explicit Dialogue(ts::Pty &pty) : pty_(pty) {}
    bool expect(std::string_view text, int timeout_ms = 10000);
    void send(std::string_view text);
    // Waits until the program has switched echo off, then types TEXT: what
    // is typed before that would be discarded with the pending input.
    void send_hidden(std::string_view text);
    void check(bool ok, std::string_view what);
    double seconds_since_send() const;
    // What the terminal showed since the last send, "\r\n" as it came.
    std::string output_since_send() const { return pty_.output().substr(sent_output_); }
    void hang_up() { pty_.hang_up(); }
    const std::string &slave_path() const { return pty_.slave_path(); }
    pid_t pid() const { return pty_.pid(); }
    const std::string &error() const { return error_; }

  private:
    ts::Pty &pty_;
    std::string error_;
    double sent_at_ = 0;
    std::size_t sent_output_ = 0;
};

struct Outcome {
    std::string error;  // what went wrong inside the namespace, "" if nothing
    std::string output; // everything the terminal showed, "\r\n" turned into "\n"
    int status = -1;    // as in ts::RunResult
    // With a leftover reader: what it read, then "|" and how its reading
    // ended ("end of input", an error text, or "still reading").
    std::string leftover;
    // With login records: what `who` and `last` say once the program has
    // ended, and whether /run/utmp exists then.
    std::string who_after, last_after;
    bool utmp_exists = false;
};

// Runs kavrin-getty in SCENE, plays SCRIPT against it, then waits for it to end.
Outcome run_getty(const Scene &scene, const std::function<void(Dialogue &)> &script);

// Runs kavrin-getty in SCENE with standard input, output and error on pipes
// instead of a terminal, INPUT written to its standard input.
ts::RunResult run_getty_on_pipes(const Scene &scene, std::string_view input);

// What the test shell reported.
struct Report {
    bool found = false;
    std::map<std::string, std::string> values;
    std::vector<std::string> env;
    std::string operator[](const std::string &key) const {
        auto it = values.find(key);
        return it == values.end() ? "<none>" : it->second;
    }
};
Report parse_report(const std::string &output);

// Copies the test shell into DIR under NAME, with MODE.
std::string install_shell(const ts::TempDir &dir, const std::string &name, mode_t mode = 0755);
// A SHA-512 hash of PASSWORD made by openssl.
std::string sha512(std::string_view password);
// A yescrypt hash of PASSWORD made by mkpasswd.
std::string yescrypt(std::string_view password);
// One passwd line.
std::string passwd_line(std::string_view name, std::string_view hash, int uid, int gid,
                        std::string_view home, std::string_view shell);

} // namespace gt
