// Redirections: descriptors changed for one command and, inside the shell
// process, saved first so that they can be restored.
#include "redir.h"
#include "expand.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool all_digits(const char *s) {
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

int digits_value(const char *s) {
    long v = 0;
    for (; *s; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX)
            v = INT_MAX;
    }
    return static_cast<int>(v);
}

// Returns the read end of a pipe that delivers the body, or -1.
int heredoc_source(const redir *r) {
    expand_failed = 0;
    const char *body = r->quoted ? r->word : expand_heredoc(r->word);
    if (expand_failed || sh.interrupted)
        return -1;
    size_t n = strlen(body);
    int pfd[2];
    if (pipe(pfd) < 0) {
        shell_error("%s: %s", "here-document", strerror(errno));
        return -1;
    }
    if (n <= heredoc_direct_max) {
        write_all(pfd[1], body, n);
        close(pfd[1]);
        return pfd[0];
    }
    // A body larger than the pipe holds is written by a process of its own
    // while the command reads. That writer is the child of a child that
    // ends at once and is waited for here: the writer, an orphan, is reaped
    // by the system however the command uses the pipe, and no zombie is
    // left behind in a long-running shell.
    flush_all();
    pid_t pid = fork();
    if (pid == 0) {
        pid_t writer = fork();
        if (writer != 0)
            _exit(writer < 0 ? 1 : 0);
        close(pfd[0]);
        signal(SIGPIPE, SIG_DFL);
        write_all(pfd[1], body, n);
        _exit(0);
    }
    int err = errno;
    close(pfd[1]);
    int st = 0;
    if (pid > 0)
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
            ;
    if (pid < 0 || st != 0) {
        shell_error("%s: %s", "here-document", strerror(pid < 0 ? err : EAGAIN));
        close(pfd[0]);
        return -1;
    }
    return pfd[0];
}

} // namespace

int save_fd(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy < 0 && errno == EINVAL) {
        copy = fcntl(fd, F_DUPFD, 10);
        if (copy >= 0)
            fcntl(copy, F_SETFD, FD_CLOEXEC);
    }
    return copy;
}

int apply_redirs(redir *list, fd_save *saves, int *count) {
    // Output the shell has buffered belongs to the descriptors as they are now.
    if (saves)
        flush_all();
    for (const redir *r = list; r; r = r->next)
        if (r->fd == 0)
            stdin_replaced();
    for (redir *r = list; r; r = r->next) {
        int src = -1;
        bool opened = false, close_mode = false, both = false;
        if (r->op == REDIR_HEREDOC) {
            src = heredoc_source(r);
            if (src < 0)
                return -1;
            opened = true;
        } else {
            expand_failed = 0;
            const char *target = expand_string(r->word);
            // A name cut short by an interrupt in its command substitution
            // would name another file, which the command would then write.
            if (expand_failed || sh.interrupted)
                return -1;
            if (r->op == REDIR_DUPIN || r->op == REDIR_DUPOUT) {
                if (strcmp(target, "-") == 0) {
                    close_mode = true;
                } else if (all_digits(target)) {
                    src = digits_value(target);
                    if (fcntl(src, F_GETFD) < 0) {
                        shell_error("%d: bad file descriptor", src);
                        return -1;
                    }
                } else if (r->op == REDIR_DUPOUT) {
                    both = true;
                    src = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    if (src < 0) {
                        shell_error("%s: %s", target, strerror(errno));
                        return -1;
                    }
                    opened = true;
                } else {
                    shell_error("%s: bad file descriptor", target);
                    return -1;
                }
            } else {
                int flags = O_RDONLY;
                switch (r->op) {
                case REDIR_OUT:
                case REDIR_ALL:
                    flags = O_WRONLY | O_CREAT | O_TRUNC;
                    break;
                case REDIR_APPEND:
                case REDIR_ALL_APPEND:
                    flags = O_WRONLY | O_CREAT | O_APPEND;
                    break;
                case REDIR_RDWR:
                    flags = O_RDWR | O_CREAT;
                    break;
                default:
                    break;
                }
                src = open(target, flags, 0666);
                if (src < 0) {
                    shell_error("%s: %s", target, strerror(errno));
                    return -1;
                }
                opened = true;
                both = r->op == REDIR_ALL || r->op == REDIR_ALL_APPEND;
            }
        }
        int fds[2] = {r->fd, 2};
        int nfds = 1;
        if (both) {
            fds[0] = 1;
            nfds = 2;
        }
        for (int k = 0; k < nfds; k++) {
            int fd = fds[k];
            if (saves) {
                if (*count >= max_fd_saves) {
                    shell_error("too many redirections");
                    if (opened)
                        close(src);
                    return -1;
                }
                // A file opened onto the very descriptor shows that the
                // descriptor was closed before.
                saves[*count] = fd_save{fd, opened && src == fd ? -1 : save_fd(fd)};
                (*count)++;
            }
            if (close_mode) {
                close(fd);
            } else if (src != fd && dup2(src, fd) < 0) {
                shell_error("%d: %s", fd, strerror(errno));
                if (opened)
                    close(src);
                return -1;
            }
        }
        if (opened && (both ? src > 2 : src != r->fd))
            close(src);
    }
    return 0;
}

void undo_redirs(fd_save *saves, int count) {
    flush_all();
    for (int i = count - 1; i >= 0; i--) {
        if (saves[i].fd == 0)
            stdin_source_changed();
        if (saves[i].copy >= 0) {
            dup2(saves[i].copy, saves[i].fd);
            close(saves[i].copy);
        } else {
            close(saves[i].fd);
        }
    }
}
