// Job records and waiting. The shell installs no SIGCHLD handler: children
// are reaped only here.
#include "jobs.h"
#include "signals.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

job *job_table;

int wait_status_to_exit(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    if (WIFSTOPPED(status))
        return 128 + WSTOPSIG(status);
    return 1;
}

job *add_job(pid_t pgid, const pid_t *pids, int count, const node *tree) {
    int id = 0;
    job **tail = &job_table;
    for (job *j = job_table; j; j = j->next) {
        if (j->id > id)
            id = j->id;
        tail = &j->next;
    }
    auto *j = static_cast<job *>(xmalloc(sizeof(job)));
    j->id = id + 1;
    j->nprocs = count;
    j->stopped = 0;
    j->pgid = pgid;
    j->pids = static_cast<pid_t *>(xmalloc(sizeof(pid_t) * static_cast<size_t>(count)));
    memcpy(j->pids, pids, sizeof(pid_t) * static_cast<size_t>(count));
    j->done = static_cast<unsigned char *>(xmalloc(static_cast<size_t>(count)));
    memset(j->done, 0, static_cast<size_t>(count));
    j->status = 0;
    strbuf sb{};
    render_command(tree, &sb);
    j->text = xstrdup(sb.data ? sb.data : "");
    strbuf_free(&sb);
    j->next = nullptr;
    *tail = j;
    return j;
}

void job_remove(job *j) {
    for (job **pp = &job_table; *pp; pp = &(*pp)->next) {
        if (*pp != j)
            continue;
        *pp = j->next;
        free(j->pids);
        free(j->done);
        free(j->text);
        free(j);
        return;
    }
}

bool any_job_stopped() {
    for (job *j = job_table; j; j = j->next)
        if (j->stopped)
            return true;
    return false;
}

void reclaim_terminal(int restore) {
    if (!sh.job_control)
        return;
    tcsetpgrp(sh.tty_fd, sh.shell_pgid);
    if (restore)
        tcsetattr(sh.tty_fd, TCSADRAIN, &sh.saved_tty_modes);
    else
        tcgetattr(sh.tty_fd, &sh.saved_tty_modes);
}

int wait_job(pid_t pgid, const pid_t *pids, int count, const node *tree, job *j) {
    int result = 0;
    bool signaled = false;
    for (int i = 0; i < count; i++) {
        if (j && j->done[i])
            continue;
        int st = 0;
        pid_t r;
        do
            r = waitpid(j ? j->pids[i] : pids[i], &st, sh.job_control ? WUNTRACED : 0);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            if (j)
                j->done[i] = 1;
            continue;
        }
        if (WIFSTOPPED(st)) {
            if (!j) {
                j = add_job(pgid, pids, count, tree);
                for (int k = 0; k < i; k++)
                    j->done[k] = 1;
            }
            j->stopped = 1;
            reclaim_terminal(1);
            fprintf(stderr, "\n[%d]+  Stopped                 %s\n", j->id, j->text);
            return 128 + WSTOPSIG(st);
        }
        if (j)
            j->done[i] = 1;
        if (i == count - 1)
            result = wait_status_to_exit(st);
        if (!WIFSIGNALED(st))
            continue;
        signaled = true;
        int sig = WTERMSIG(st);
        if (sig == SIGINT) {
            if (sh.interactive)
                fputc('\n', stderr);
            // Ctrl-C on the terminal reaches only the foreground group when
            // job control is on, so the shell takes the child's death as
            // its own interrupt. Without job control the shell shares the
            // group and finds out through its own handler or disposition;
            // a child killed alone (kill -INT, or a program re-raising the
            // signal after its clean-up) must not end the script.
            if (sh.job_control)
                sh.interrupted = 1;
        } else if (sig == SIGPIPE || (sig == SIGTERM && i != count - 1)) {
            // Expected ends of pipeline members: nothing to report.
        } else {
            fprintf(stderr, "%s%s\n", strsignal(sig), WCOREDUMP(st) ? " (core dumped)" : "");
        }
    }
    if (j)
        job_remove(j);
    reclaim_terminal(signaled);
    return result;
}

void notify_jobs(int report) {
    for (job *j = job_table; j;) {
        job *next = j->next;
        bool all_done = true;
        for (int i = 0; i < j->nprocs; i++) {
            if (j->done[i])
                continue;
            int st = 0;
            pid_t r = waitpid(j->pids[i], &st, WNOHANG | WUNTRACED | WCONTINUED);
            if (r < 0) {
                j->done[i] = 1;
            } else if (r > 0) {
                if (WIFSTOPPED(st)) {
                    j->stopped = 1;
                } else if (WIFCONTINUED(st)) {
                    j->stopped = 0;
                } else {
                    j->done[i] = 1;
                    if (i == j->nprocs - 1)
                        j->status = wait_status_to_exit(st);
                }
            }
            all_done &= j->done[i] != 0;
        }
        if (all_done) {
            if (report) {
                if (j->status)
                    fprintf(stderr, "[%d]   Exit %-3d                %s\n", j->id, j->status,
                            j->text);
                else
                    fprintf(stderr, "[%d]   Done                    %s\n", j->id, j->text);
            }
            job_remove(j);
        }
        j = next;
    }
}

job *job_find(const char *word) {
    job *last = nullptr;
    for (job *j = job_table; j; j = j->next)
        last = j;
    if (!word || word[0] != '%')
        return last;
    // The number as atoi reads it, but without overflow: a number beyond
    // any job's names none.
    long v = strtol(word + 1, nullptr, 10);
    if (v == 0)
        return last;
    int n = v > INT_MAX || v < INT_MIN ? -1 : static_cast<int>(v);
    for (job *j = job_table; j; j = j->next)
        if (j->id == n)
            return j;
    return nullptr;
}

int builtin_jobs(int, char **) {
    notify_jobs(0);
    for (job *j = job_table; j; j = j->next)
        printf("[%d]%c  %-22s  %s\n", j->id, j->next ? ' ' : '+',
               j->stopped ? "Stopped" : "Running", j->text);
    return 0;
}

int builtin_fg(int argc, char **argv) {
    const char *name = argv[0];
    job *j = job_find(argc > 1 ? argv[1] : nullptr);
    if (!j) {
        shell_error("%s: no such job", name);
        return 1;
    }
    if (!sh.job_control) {
        shell_error("%s: no job control", name);
        return 1;
    }
    if (strcmp(name, "bg") == 0) {
        fprintf(stderr, "[%d]+ %s &\n", j->id, j->text);
        j->stopped = 0;
        kill(-j->pgid, SIGCONT);
        return 0;
    }
    fprintf(stderr, "%s\n", j->text);
    tcsetpgrp(sh.tty_fd, j->pgid);
    j->stopped = 0;
    kill(-j->pgid, SIGCONT);
    return wait_job(j->pgid, j->pids, j->nprocs, nullptr, j);
}

namespace {

// The signals that end a wait: the interrupt and every trapped one.
sigset_t wait_breaking_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (int sig = 1; sig < trap_slots; sig++)
        if (trap_catches(sig))
            sigaddset(&set, sig);
    return set;
}

// The status that ends a wait early, or 0 while none of its signals came.
int wait_cut_by() {
    if (sh.interrupted)
        return 130;
    // A trapped signal ends the wait, so that its action runs now rather
    // than whenever the job ends.
    if (int sig = pending_trapped_signal())
        return 128 + sig;
    return 0;
}

// Reaps PID into *status (-1 when it cannot be waited for), or returns the
// status that cut the wait short. The signals that end the wait are blocked
// while the flags are tested and let in only inside the sleep, so one that
// arrives just before the sleep still ends it.
int wait_process(pid_t pid, int *status) {
    sigset_t block = wait_breaking_signals(), old;
    sigprocmask(SIG_BLOCK, &block, &old);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a process descriptor the signals can only be let in
        // around a blocking wait.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        for (;;) {
            if (int cut = wait_cut_by())
                return cut;
            int st = 0;
            pid_t r = waitpid(pid, &st, 0);
            if (r == pid || (r < 0 && errno != EINTR)) {
                *status = r == pid ? st : -1;
                return 0;
            }
        }
    }
    int cut = 0;
    for (;;) {
        if ((cut = wait_cut_by()) != 0)
            break;
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            *status = r == pid ? st : -1;
            break;
        }
        if (r == 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            ppoll(&pfd, 1, nullptr, &old);
        }
    }
    close(pidfd);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return cut;
}

// Waits for every process of J not yet reaped and removes the job. Returns
// the exit status of its last process, or -1 when the wait was cut short
// by an interrupt or a trapped signal (*cut_by is then the status to give).
int wait_for_job(job *j, int *cut_by) {
    for (int i = 0; i < j->nprocs; i++) {
        if (j->done[i])
            continue;
        int st = -1;
        if ((*cut_by = wait_process(j->pids[i], &st)) != 0)
            return -1;
        j->done[i] = 1;
        if (st != -1 && i == j->nprocs - 1)
            j->status = wait_status_to_exit(st);
    }
    int status = j->status;
    job_remove(j);
    return status;
}

job *job_of_pid(pid_t pid) {
    for (job *j = job_table; j; j = j->next)
        if (j->pids[j->nprocs - 1] == pid)
            return j;
    return nullptr;
}

} // namespace

int builtin_wait(int argc, char **argv) {
    int cut_by = 0;
    if (argc < 2) {
        while (job_table)
            if (wait_for_job(job_table, &cut_by) < 0)
                return cut_by;
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        job *j = arg[0] == '%' ? job_find(arg) : job_of_pid(atoi(arg));
        if (!j) {
            status = 127;
            continue;
        }
        status = wait_for_job(j, &cut_by);
        if (status < 0)
            return cut_by;
    }
    return status;
}
