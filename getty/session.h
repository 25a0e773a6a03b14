// kavrin-getty: the terminal and the session, the parts that change the
// process itself (descriptors, terminal modes, identity, environment).
#pragma once

#include "login.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace getty {

// Opens the terminal NAME (under /dev unless absolute), makes it the
// controlling terminal, taking it over from another session, and puts it on
// descriptors 0, 1 and 2.
std::optional<fault> open_terminal(std::string_view name);

// Sets the fixed login modes on FD, if its modes can be read at all.
void apply_fixed_modes(int fd);

// Switches echo on standard input on or off, discarding pending input.
void set_echo(bool on);

// Sets NAME to VALUE (replacing) only when VALUE is not empty.
void set_env_nonempty(const char *name, std::string_view value);

// Takes on ENTRY's identity with GROUPS as the supplementary groups, unless
// the process has it already, and makes sure that root cannot be regained.
std::optional<fault> switch_identity(const user_entry &entry, const group_list &groups);

// How a session ended, as start_session returns it: in the program's own
// process once the shell has ended, with the shell's status (its exit code,
// or 128 + the signal that ended it); in the session's process only when
// something failed before the shell could start, with what failed.
struct session_end {
    std::optional<fault> failure;
    int status = 0;
};

// Sets up the session for ENTRY and runs the login shell in a child
// process, recording the login and, once the shell has ended, the logout.
// In the program's own process ENTRY's hash is wiped once the session runs.
session_end start_session(user_entry &entry, std::string_view term, const settings &options,
                          const etc_paths &paths = {});

} // namespace getty
