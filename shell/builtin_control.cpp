// Builtins that steer execution: exit, return, break and continue, eval,
// "." and source, exec and command.
#include "builtin_control.h"
#include "builtins.h"
#include "exec.h"
#include "jobs.h"
#include "vars.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// Turns builtin arguments into changes of control flow. The exit, return and break handlers read
// their number through decimal_value; return and break only record a request in sh and hand back a
// status, leaving the unwinding to the code that runs commands. Eval and source run more text in
// the current shell, both counted by text_nesting, while exec replaces the process and command
// picks between a builtin called in place and a forked program.
long decimal_value(const char *s) {
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Tested before multiplying, so v * 10 + 9 always fits. Once at LONG_MAX the value stays
        // there for the remaining digits, and negating LONG_MAX cannot overflow.
        if (v > (LONG_MAX - 9) / 10) {
            v = LONG_MAX;
            continue;
        }
        v = v * 10 + (*s - '0');
    }
    return negative ? -v : v;
}

namespace {

int status_mod_256(long v) {
    // C++ remainders keep the sign of the dividend, hence the second step: -1 gives -1 + 256 =
    // 255, and 256 gives 0.
    return static_cast<int>(((v % 256) + 256) % 256);
}

} // namespace

int builtin_exit(int argc, char **argv) {
    exit_shell(argc > 1 ? status_mod_256(decimal_value(argv[1])) : sh.last_status);
}

int builtin_return(int argc, char **argv) {
    sh.return_pending = 1;
    return argc > 1 ? status_mod_256(decimal_value(argv[1])) : sh.last_status;
}

int builtin_break(int argc, char **argv) {
    long n = argc > 1 ? decimal_value(argv[1]) : 1;
    if (sh.loop_depth == 0)
        return 0;
    // The count is clamped to 1..loop_depth, so "break 9" inside two loops leaves both and "break
    // 0" acts as "break 1".
    if (n < 1)
        n = 1;
    if (n > sh.loop_depth)
        n = sh.loop_depth;
    // Break and continue share this handler, so argv[0] must be the name the builtin was called
    // by.
    if (strcmp(argv[0], "continue") == 0)
        sh.continue_count = static_cast<int>(n);
    else
        sh.break_count = static_cast<int>(n);
    return 0;
}

namespace {

bool nesting_too_deep(const char *name) {
    if (text_nesting < max_text_nesting)
        return false;
    shell_error("%s: nesting too deep", name);
    return true;
}

// Counts one more text running inside the running one.
struct nested_text {
    // The destructor lowers the count on every return path, so callers check nesting_too_deep
    // first and then hold one of these while the text runs.
    nested_text() { text_nesting++; }
    ~nested_text() { text_nesting--; }
    nested_text(const nested_text &) = delete;
    nested_text &operator=(const nested_text &) = delete;
};

} // namespace

int builtin_eval(int argc, char **argv) {
    if (argc < 2)
        return 0;
    if (nesting_too_deep(argv[0]))
        return 1;
    nested_text nested;
    strbuf sb{};
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            strbuf_addc(&sb, ' ');
        strbuf_append(&sb, argv[i]);
    }
    // A buffer that never received data has a null pointer, so an allocated empty string stands in
    // for it.
    held_text text(sb.data ? sb.data : xstrdup(""));
    return run_text(text.text);
}

int builtin_source(int argc, char **argv) {
    if (argc < 2) {
        shell_error("%s: filename argument required", argv[0]);
        return 2;
    }
    if (nesting_too_deep(argv[0]))
        return 1;
    nested_text nested;
    const char *path = argv[1];
    // A readable file in the current directory wins over the search path; if neither has the name,
    // it goes to source_file unchanged, which then deals with the failure.
    if (!strchr(path, '/') && access(path, R_OK) != 0) {
        const char *found = path_search(path);
        if (found)
            path = found;
    }
    if (argc == 2)
        return source_file(path, 0);
    // With extra arguments the file sees them as its positional parameters, and the caller's are
    // put back afterwards. Without any, the file shares the caller's, so a shift inside it remains
    // in effect.
    int saved_count = sh.pos_count;
    char **saved_args = sh.pos_args;
    sh.pos_count = argc - 2;
    sh.pos_args = argv + 2;
    int status = source_file(path, 0);
    restore_positional(saved_count, saved_args);
    return status;
}

int builtin_exec(int argc, char **argv) {
    if (argc < 2)
        return 0;
    const char *name = argv[1];
    const char *path = name;
    if (!strchr(name, '/')) {
        path = path_search(name);
        if (!path) {
            shell_error("exec: %s: not found", name);
            if (!sh.interactive)
                exit_shell(127);
            return 127;
        }
    }
    // A successful execve discards this process's memory, including output still buffered, so it
    // must be written first.
    flush_all();
    if (sh.interactive)
        reset_job_signals();
    execve(path, argv + 1, build_environ());
    shell_error("exec: %s: %s", name, strerror(errno));
    if (!sh.interactive)
        exit_shell(126);
    // Reached only when execve failed in an interactive shell, which lives on and needs back the
    // signal handling that was reset above.
    install_interactive_signals();
    return 126;
}

int builtin_command(int argc, char **argv) {
    if (argc < 2)
        return 0;
    if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "-V") == 0) {
        bool found = false;
        for (int i = 2; i < argc; i++) {
            const char *name = argv[i];
            const char *shown = nullptr;
            if (nv_find(alias_list, name) || nv_find(func_list, name) || find_builtin(name))
                shown = name;
            else if (strchr(name, '/'))
                shown = access(name, X_OK) == 0 ? name : nullptr;
            else
                shown = path_search(name);
            if (shown) {
                puts(shown);
                found = true;
            }
        }
        return found ? 0 : 1;
    }
    if (builtin_handler h = find_builtin(argv[1])) {
        // The builtin may read standard input.
        sync_stdin();
        // Dropping the first word makes the builtin's own name argv[0], as handlers such as
        // builtin_break expect.
        return h(argc - 1, argv + 1);
    }
    // Output still buffered at the fork would exist in both processes and could be written twice.
    flush_all();
    pid_t pid = fork_held();
    if (pid < 0) {
        shell_error("fork: %s", strerror(errno));
        return 126;
    }
    if (pid == 0) {
        child_setup(0, 1);
        exec_external(argv + 1);
    }
    if (sh.job_control)
        setpgid(pid, pid);
    return wait_job(pid, &pid, 1, nullptr, nullptr);
}
