// What the shell knows about signals: their names, the trap table with the
// flags its handler sets, the shell's own dispositions, and the trap and
// kill builtins.
#pragma once

#include <csignal>

// One slot per signal number 0 to 64; slot 0 is the EXIT trap. A null entry
// means no trap, an empty text that the signal is ignored.
inline constexpr int trap_slots = 65;
extern char *trap_table[trap_slots];
// Set by the trap handler, cleared by run_pending_traps before it runs the action.
extern volatile sig_atomic_t trap_pending[trap_slots];
// Set together with a slot's flag, so that the common case of no signal
// costs one test.
extern volatile sig_atomic_t trap_any_pending;

// The signal number 0 to 64 that TEXT names ("INT", "sigint", "2"), or -1.
int signal_number(const char *text);

// Whether SIG has a trap that runs an action (a non-empty one), so that
// the signal is caught rather than ignored.
bool trap_catches(int sig);

// The dispositions of an interactive shell on its terminal.
void install_interactive_signals();
// A forked child that runs shell code keeps no trap of its parent: the
// actions are dropped and caught signals go back to their default actions.
void clear_traps_in_child();
// A command substitution keeps its parent's trap texts only so that
// "$(trap)" lists them: none of them runs there (an EXIT trap that removes
// the script's files must not run when the substitution exits), caught
// signals go back to their default actions, and the first trap set there
// drops them all.
void keep_traps_for_listing();
extern bool traps_inherited;
// The lowest signal with a non-empty trap action that has arrived and not
// yet been handled, or 0.
int pending_trapped_signal();

int builtin_trap(int argc, char **argv);
int builtin_kill(int argc, char **argv);
