// A private little machine for tests that drive the daemon with real kernel
// events: a user namespace whose root is an unprivileged host uid, with its
// own network and mount namespaces, a fresh sysfs, and tmpfs over /run and
// /dev. There the kernel delivers only the namespace's own network device
// events, and the host's uevent files refuse writes, so nothing outside the
// test is touched.
#pragma once

#include "private_world.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace userns {

// The host uid and gid that the namespace's root maps to.
using private_world::host_id;

// Runs BODY in a forked child inside the namespaces and returns "" or what
// failed (BODY's own message, or the set-up step).
std::string run(const std::function<std::string()> &body);

// A program started in the background with its standard output on a pipe.
struct process {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
    std::string seen;
    // Reads standard output until it holds TEXT; false after TIMEOUT_MS.
    bool wait_for_output(const std::string &text, int timeout_ms = 20000);
    // Reads until the program closes its output; returns its exit status.
    int finish(int timeout_ms = 20000);
    void kill_now();
    ~process() { kill_now(); }
};
// Starts ARGS[0] (a path) with ENV added to the environment.
bool spawn(process &p, const std::vector<std::string> &args,
           const std::vector<std::string> &env = {});

// Waits until PATH exists (or, with GONE, no longer exists).
bool wait_path(const std::string &path, bool gone = false, int timeout_ms = 20000);

} // namespace userns
