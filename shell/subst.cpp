// Command substitution: the text runs in a child whose standard output
// comes back through a pipe.
#include "exec.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// The child's output is read in pieces of this size.
constexpr size_t subst_read_chunk = 4096;

char *command_subst(const char *text) {
    flush_all();
    int pfd[2];
    if (pipe(pfd) < 0) {
        shell_error("pipe: %s", strerror(errno));
        return temp_strdup("");
    }
    pid_t pid = fork_held();
    if (pid < 0) {
        shell_error("fork: %s", strerror(errno));
        close(pfd[0]);
        close(pfd[1]);
        return temp_strdup("");
    }
    if (pid == 0) {
        close(pfd[0]);
        if (pfd[1] != 1) {
            dup2(pfd[1], 1);
            close(pfd[1]);
        }
        // The substitution runs in the shell's own process group, which
        // no job can take over: stopped by Ctrl-Z, it would leave the shell
        // waiting for its output for ever. So it and everything it starts
        // pass over the stop key, as the shell itself does.
        if (sh.job_control)
            keep_stop_ignored();
        sh.job_control = 0;
        sh.interactive = 0;
        for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN})
            signal(sig, child_signal_action(sig));
        keep_traps_for_listing();
        release_held_signals();
        run_text(text);
        flush_all();
        _exit(sh.last_status);
    }
    close(pfd[1]);
    strbuf out{};
    char chunk[subst_read_chunk];
    for (;;) {
        ssize_t r = read(pfd[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // A NUL byte cannot be part of a shell string; it is dropped rather
        // than cutting the output short at that point.
        size_t keep = 0;
        for (ssize_t i = 0; i < r; i++)
            if (chunk[i] != '\0')
                chunk[keep++] = chunk[i];
        strbuf_append(&out, chunk, keep);
    }
    close(pfd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    sh.subst_count++;
    sh.subst_status = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    while (out.length && out.data[out.length - 1] == '\n')
        out.data[--out.length] = '\0';
    return strbuf_finish(&out);
}
