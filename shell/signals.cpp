// Signal names, the trap table and its handler, the shell's own signal
// dispositions, and the trap and kill builtins. Trap actions never run in a
// handler: the handler marks the signal and run_pending_traps runs the
// action at the next safe point.
#include "signals.h"
#include "exec.h"
#include "jobs.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

char *trap_table[trap_slots];
volatile sig_atomic_t trap_pending[trap_slots];
volatile sig_atomic_t trap_any_pending;
bool traps_inherited;

namespace {

struct signal_name {
    const char *name; // without "SIG"
    int number;
};

// The names trap and kill accept, in the order kill -l lists them; slot 0
// is EXIT.
constexpr signal_name signal_names[] = {
    {"EXIT", 0},  {"HUP", 1},    {"INT", 2},   {"QUIT", 3},  {"KILL", 9},
    {"TERM", 15}, {"STOP", 19},  {"CONT", 18}, {"TSTP", 20}, {"USR1", 10},
    {"USR2", 12}, {"PIPE", 13},  {"ALRM", 14}, {"CHLD", 17}, {"ABRT", 6},
    {"SEGV", 11}, {"WINCH", 28}, {"TTIN", 21}, {"TTOU", 22},
};

constexpr int highest_signal = trap_slots - 1;

// The two handlers only store 1 into flags that the main flow reads.
void trap_handler(int sig) {
    trap_pending[sig] = 1;
    trap_any_pending = 1;
}

void sigint_handler(int) {
    sh.interrupted = 1;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // No automatic restart: a blocking wait or read of the shell returns
    // early, so that it can look at the flags.
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

bool ignored_when_interactive(int sig) {
    return sig == SIGQUIT || sig == SIGTERM || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// The disposition a signal has when no trap is set for it.
void restore_shell_disposition(int sig) {
    if (sig == SIGINT)
        set_disposition(sig, sh.interactive ? sigint_handler : SIG_DFL);
    else if (ignored_when_interactive(sig))
        set_disposition(sig, sh.interactive ? SIG_IGN : SIG_DFL);
    else
        set_disposition(sig, SIG_DFL);
}

void list_traps() {
    for (int sig = 0; sig < trap_slots; sig++)
        if (trap_table[sig])
            printf("trap -- '%s' %d\n", trap_table[sig], sig);
}

// Sets one signal's trap; false when the signal cannot have one.
bool set_trap(const char *action, const char *arg) {
    int sig = signal_number(arg);
    if (sig < 0 || sig == SIGKILL || sig == SIGSTOP) {
        shell_error("trap: %s: invalid signal", arg);
        return false;
    }
    free(trap_table[sig]);
    trap_table[sig] = nullptr;
    if (strcmp(action, "-") == 0) {
        if (sig != 0)
            restore_shell_disposition(sig);
        return true;
    }
    trap_table[sig] = xstrdup(action);
    if (sig != 0)
        set_disposition(sig, *action ? trap_handler : SIG_IGN);
    return true;
}

// A pid or process group operand: an optional sign and decimal digits
// filling the whole text, within the range of process IDs.
bool parse_pid(const char *s, pid_t *out) {
    const char *p = s;
    if (*p == '-' || *p == '+')
        p++;
    if (!*p)
        return false;
    for (const char *q = p; *q; q++)
        if (!is_digit(*q))
            return false;
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX || v < -INT32_MAX)
        return false;
    *out = static_cast<pid_t>(v);
    return true;
}

// Signals after which a job is not continued: those that continue or stop
// it, and the null signal, which only asks whether the target exists.
bool leaves_job_as_is(int sig) {
    return sig == 0 || sig == SIGCONT || sig == SIGSTOP || sig == SIGTSTP;
}

// Sends sig to one operand; false after reporting a failure.
bool kill_operand(int sig, const char *operand) {
    pid_t target;
    bool is_job = operand[0] == '%';
    if (is_job) {
        job *j = job_find(operand);
        if (!j) {
            shell_error("kill: %s: no such job", operand);
            return false;
        }
        target = sh.job_control ? -j->pgid : j->pids[0];
    } else if (!parse_pid(operand, &target)) {
        shell_error("kill: %s: arguments must be process or job IDs", operand);
        return false;
    }
    if (kill(target, sig) < 0) {
        shell_error("kill: (%s): %s", operand, strerror(errno));
        return false;
    }
    // A stopped job acts on the signal only once it runs again.
    if (is_job && !leaves_job_as_is(sig))
        kill(target, SIGCONT);
    return true;
}

void kill_usage() {
    shell_error("kill: usage: kill [-s sig | -sig] pid | %%job ...");
}

} // namespace

int signal_number(const char *text) {
    if (is_digit(text[0])) {
        long v = 0;
        for (const char *p = text; is_digit(*p) && v <= highest_signal; p++)
            v = v * 10 + (*p - '0');
        return v <= highest_signal ? static_cast<int>(v) : -1;
    }
    if (strncasecmp(text, "SIG", 3) == 0)
        text += 3;
    for (const signal_name &s : signal_names)
        if (strcasecmp(text, s.name) == 0)
            return s.number;
    return -1;
}

bool trap_catches(int sig) {
    return trap_table[sig] && trap_table[sig][0];
}

void install_interactive_signals() {
    set_disposition(SIGINT, sigint_handler);
    for (int sig : {SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGTERM})
        set_disposition(sig, SIG_IGN);
}

namespace {

// Caught signals go back to their default actions, and signals the parent
// had not handled yet are not the child's.
void drop_caught_signals() {
    for (int sig = 1; sig < trap_slots; sig++) {
        trap_pending[sig] = 0;
        // A dropped trap leaves the signal as a child without traps has it:
        // default, or ignored where the child must keep it so (the interrupt
        // and quit signals of a background job without job control).
        if (trap_catches(sig))
            set_disposition(sig, child_signal_action(sig));
    }
    trap_any_pending = 0;
}

} // namespace

void clear_traps_in_child() {
    drop_caught_signals();
    for (char *&action : trap_table) {
        free(action);
        action = nullptr;
    }
    traps_inherited = false;
}

void keep_traps_for_listing() {
    drop_caught_signals();
    traps_inherited = true;
}

int pending_trapped_signal() {
    if (!trap_any_pending)
        return 0;
    for (int sig = 1; sig < trap_slots; sig++)
        if (trap_pending[sig] && trap_catches(sig))
            return sig;
    return 0;
}

int builtin_trap(int argc, char **argv) {
    // The listing reads "trap -- 'action' N": fed back to the shell, its
    // "--" marks the end of options, not the action.
    if (argc > 1 && strcmp(argv[1], "--") == 0) {
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    if (argc == 1) {
        list_traps();
        return 0;
    }
    if (argc == 2) {
        shell_error("trap: usage: trap action signal ...");
        return 2;
    }
    if (traps_inherited)
        clear_traps_in_child();
    for (int i = 2; i < argc; i++)
        if (!set_trap(argv[1], argv[i]))
            return 1;
    return 0;
}

int builtin_kill(int argc, char **argv) {
    if (argc < 2) {
        kill_usage();
        return 2;
    }
    if (strcmp(argv[1], "-l") == 0) {
        for (const signal_name &s : signal_names)
            if (s.number != 0)
                printf("%2d) SIG%s\n", s.number, s.name);
        return 0;
    }
    int sig = SIGTERM;
    int first = 1;
    if (strcmp(argv[1], "-s") == 0 && argc > 2) {
        sig = signal_number(argv[2]);
        first = 3;
    } else if (argv[1][0] == '-' && argv[1][1] && strcmp(argv[1], "--") != 0) {
        sig = signal_number(argv[1] + 1);
        first = 2;
    }
    if (sig < 0) {
        shell_error("kill: invalid signal");
        return 1;
    }
    if (first < argc && strcmp(argv[first], "--") == 0)
        first++;
    if (first >= argc) {
        kill_usage();
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; i++)
        if (!kill_operand(sig, argv[i]))
            status = 1;
    return status;
}
