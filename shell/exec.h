// Running syntax trees: the executor, process creation, command search and
// the control builtins' machinery.
#pragma once

#include "parser.h"
#include "signals.h"

#include <csignal>

inline constexpr int max_prefix_saves = 32;
inline constexpr int max_func_depth = 500;
// Function calls, eval and "." nested in one another, each of which runs a
// text within the running one; deeper nesting is refused before the stack
// runs out.
inline constexpr int max_text_nesting = 1000;
extern int text_nesting;

int run_text(const char *text);
// The same for TEXT whose first command, ending at POS, is parsed already
// (FIRST, or nullptr when it was empty).
int run_text_from(const char *text, size_t pos, node *first);
int exec_node(node *n, int in_child);
bool should_unwind();
// Sets up a child made by fork_held that runs shell code or a command: its
// job signals, its process group and the terminal, no trap of the parent;
// then lets the held signals in.
void child_setup(int pgid, int foreground);
// fork() with every signal held back until the child calls
// release_held_signals, once the dispositions it runs with are set: a signal
// sent to a child that still has the shell's handlers would be caught there
// and lost (a just-started `sleep 30 &` killed at once would sleep on), or
// run the parent's trap action in the child.
pid_t fork_held();
void release_held_signals();
int run_forked(node *n, node *job_node, int background);
char *command_subst(const char *text);
void run_pending_traps();

char *path_search(const char *name);
char **build_environ();
[[noreturn]] void exec_external(char **argv);
int source_file(const char *path, int silent);

// Restores the positional parameters saved by a caller that replaced them
// for a while, freeing an array made meanwhile by `set`.
void restore_positional(int count, char **args);

// Signal set-up shared by start-up, children and `exec`. reset_job_signals
// returns the job signals to their default actions, except SIGINT and SIGQUIT
// while they are kept ignored.
void reset_job_signals();
// SIGINT and SIGQUIT stay ignored in every child from now on: in a
// background job without job control, and in a non-interactive shell each
// of them (and SIGTSTP) that was ignored at start-up
// (keep_entry_ignored_signals).
void keep_ignored_signals();
void keep_entry_ignored_signals();
// SIGTSTP stays ignored here and in every child from now on: in a command
// substitution of a shell with job control.
void keep_stop_ignored();
// The action a child gives sig when the shell resets it.
void (*child_signal_action(int sig))(int);

// Heap texts being run (a script, an eval string, a sourced file). They are
// kept reachable so that an `exit` deep inside them does not look like a leak.
struct held_text {
    explicit held_text(char *t);
    ~held_text();
    held_text(const held_text &) = delete;
    held_text &operator=(const held_text &) = delete;
    char *text;
    held_text *prev;
};
