// Start-up, the prompt and the read-parse-execute loop on standard input.
#include "shell_main.h"
#include "editor.h"
#include "exec.h"
#include "expand.h"
#include "history.h"
#include "jobs.h"
#include "parser.h"
#include "redir.h"
#include "vars.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *usage_line =
    "usage: kavrin-sh [-l] [-i] [-e] [-x] [-c command [name args...]] [script args...]";

void import_environment() {
    for (char **e = environ; *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq || !is_name(*e, static_cast<size_t>(eq - *e)))
            continue;
        set_var(temp_strndup(*e, static_cast<size_t>(eq - *e)), eq + 1, 1);
    }
}

void set_defaults() {
    temp_pos mark = temp_mark();
    if (!get_var("PATH"))
        set_var("PATH", default_path, 1);
    if (const char *cwd = current_dir())
        set_var("PWD", cwd, 1);
    const char *user = passwd_lookup(nullptr, getuid());
    if (!get_var("HOME")) {
        const char *home = user ? passwd_lookup(user, 0) : nullptr;
        set_var("HOME", home ? home : "/", 1);
    }
    if (!get_var("USER"))
        set_var("USER", user ? user : getuid() == 0 ? "root" : "user", 1);
    char num[32];
    const char *level = get_var("SHLVL");
    long value = level ? strtol(level, nullptr, 10) : 0;
    // An absurd inherited level stays at the largest value instead of wrapping.
    snprintf(num, sizeof num, "%ld", value < LONG_MAX ? value + 1 : value);
    set_var("SHLVL", num, 1);
    snprintf(num, sizeof num, "%d", static_cast<int>(getppid()));
    set_var("PPID", num, 0);
    set_var("IFS", " \t\n", 0);
    temp_release(mark);
}

void setup_terminal() {
    sh.tty_fd = save_fd(0);
    if (sh.tty_fd < 0)
        return;
    setpgid(0, 0);
    install_interactive_signals();
    sh.shell_pgid = getpgrp();
    if (tcsetpgrp(sh.tty_fd, sh.shell_pgid) == 0 && tcgetattr(sh.tty_fd, &sh.saved_tty_modes) == 0)
        sh.job_control = 1;
}

void source_home_file(const char *fmt) {
    const char *home = get_var("HOME");
    if (!home)
        return;
    char path[PATH_MAX];
    snprintf(path, sizeof path, fmt, home);
    source_file(path, 1);
}

bool use_color() {
    const char *term = get_var("TERM");
    return term && strcmp(term, "dumb") != 0;
}

const char *user_name() {
    const char *u = get_var("USER");
    return u ? u : geteuid() == 0 ? "root" : "user";
}

// What the completeness check learnt about a text that is not complete
// yet: the commands before `resume` are complete, whatever follows, and
// where the parser stood when the text ran out.
// When the text is complete and its first command was parsed by the last
// check, that command's tree is kept for the run (nothing has run since
// that could change how it parses): `first` ends at `first_end`, and the
// temporary storage from `mark` on is released after the run.
struct completeness {
    size_t resume;
    incomplete_kind kind;
    char *delim;
    int strip_tabs;
    bool kept;
    temp_pos mark;
    node *first;
    size_t first_end;
};

// The parser only checks here whether the text is complete; its
// diagnostics come when the text really runs. The check starts where the
// complete commands of the last check ended.
int check_complete(const char *text, completeness *c) {
    sh_errors_silenced = 1;
    temp_pos mark = temp_mark();
    size_t pos = c->resume;
    int r = 0;
    bool from_start = pos == 0;
    node *first = nullptr;
    size_t first_end = 0;
    while (text[pos] && r == 0) {
        size_t start = pos;
        node *tree;
        r = parse_complete_command(text, &pos, &tree);
        if (start == 0) {
            first = tree;
            first_end = pos;
        }
        if (r == 1) {
            c->resume = start;
            c->kind = parse_incomplete.kind;
            free(c->delim);
            c->delim = c->kind == INCOMPLETE_HEREDOC ? xstrdup(parse_incomplete.delim) : nullptr;
            c->strip_tabs = parse_incomplete.strip_tabs;
        }
    }
    sh_errors_silenced = 0;
    if (r == 0 && from_start && first_end > 0) {
        c->kept = true;
        c->mark = mark;
        c->first = first;
        c->first_end = first_end;
        return r;
    }
    temp_release(mark);
    return r;
}

bool is_plain_char(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return isalnum(c) || strchr("_=./:,+-%@^ \t", ch) != nullptr;
}

// A line of words made of letters, digits and a few punctuation marks
// that are neither reserved words nor aliases: at the start of a command
// in a compound list it is one more simple command, and the text stays
// incomplete in the same place.
bool plain_command_line(const char *line) {
    for (const char *p = line; *p; p++)
        if (!is_plain_char(*p))
            return false;
    for (const char *p = line; *p;) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char *w = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        if (p == w)
            break;
        // Alias names may be of any length.
        std::string word(w, static_cast<size_t>(p - w));
        if (is_reserved_word(word.c_str()) || nv_find(alias_list, word.c_str()))
            return false;
    }
    return true;
}

// Whether appending LINE to an incomplete text can change the check's
// answer; when it cannot, the text is not parsed again.
bool line_can_change(const completeness &c, const char *line) {
    switch (c.kind) {
    case INCOMPLETE_HEREDOC:
        if (c.strip_tabs)
            while (*line == '\t')
                line++;
        return strcmp(line, c.delim) == 0;
    case INCOMPLETE_LIST:
        return !plain_command_line(line);
    case INCOMPLETE_OTHER:
        break;
    }
    return true;
}

// An interrupt that stopped a command while the shell itself ran it (a
// loop of builtins, say) leaves the status of the last builtin that
// finished; the command as a whole was interrupted.
void note_interrupt() {
    if (sh.interactive && sh.interrupted)
        sh.last_status = 130;
}

char *read_line(bool editor, const char *prompt) {
    if (editor)
        return edit_line(prompt);
    return plain_read_line(prompt);
}

bool has_content(const char *s) {
    for (; *s; s++)
        if (*s != ' ' && *s != '\t' && *s != '\n')
            return true;
    return false;
}

[[noreturn]] void main_loop() {
    const char *term = get_var("TERM");
    // The editor also needs its keys from a terminal: an interactive shell
    // reading piped commands takes them as they come.
    bool editor = sh.interactive && term && strcmp(term, "dumb") != 0 && isatty(0) && isatty(1);
    for (;;) {
        char *line;
        if (sh.interactive) {
            flush_all();
            notify_jobs(1);
            run_pending_traps();
            sh.interrupted = 0;
            strbuf prompt{};
            build_prompt(&prompt);
            const char *p = prompt.data ? prompt.data : "";
            const char *nl = strrchr(p, '\n');
            if (nl) {
                (void)!write(2, p, static_cast<size_t>(nl - p + 1));
                p = nl + 1;
            }
            sh.line_cancelled = 0;
            line = read_line(editor, p);
            strbuf_free(&prompt);
        } else {
            line = plain_read_line(nullptr);
        }
        if (!line) {
            if (!sh.interactive)
                exit_shell(sh.last_status);
            if (any_job_stopped() && !sh.stopped_warned) {
                fputs("There are stopped jobs.\n", stderr);
                sh.stopped_warned = 1;
                continue;
            }
            fputs("exit\n", stderr);
            exit_shell(sh.last_status);
        }
        if (sh.line_cancelled) {
            free(line);
            sh.last_status = 130;
            continue;
        }
        completeness check{};
        int r = check_complete(line, &check);
        bool cancelled = false;
        // The text grows by doubling, so a command of many lines costs
        // no more to collect than its length.
        strbuf whole{};
        if (r == 1) {
            whole.data = line;
            whole.length = strlen(line);
            whole.capacity = whole.length + 1;
        }
        while (r == 1) {
            char *more = sh.interactive ? read_line(editor, "> ") : plain_read_line(nullptr);
            if (more && sh.line_cancelled) {
                free(more);
                cancelled = true;
                break;
            }
            if (!more) {
                r = 2;
                break;
            }
            strbuf_addc(&whole, '\n');
            strbuf_append(&whole, more);
            line = whole.data;
            bool recheck = line_can_change(check, more);
            free(more);
            if (recheck)
                r = check_complete(line, &check);
        }
        free(check.delim);
        if (cancelled) {
            free(line);
            sh.last_status = 130;
            continue;
        }
        if (sh.interactive && has_content(line))
            history_add(line);
        {
            held_text text(line);
            if (check.kept) {
                run_text_from(text.text, check.first_end, check.first);
                temp_release(check.mark);
            } else {
                run_text(text.text);
            }
        }
        note_interrupt();
        if (r == 2 && !sh.interactive)
            exit_shell(sh.last_status);
    }
}

} // namespace

void build_prompt(strbuf *out) {
    const char *ps1 = get_var("PS1");
    bool color = use_color();
    const char *sign = geteuid() == 0 ? "#" : "$";
    if (!ps1) {
        char num[48];
        if (sh.last_status) {
            snprintf(num, sizeof num, color ? "\033[31m[%d]\033[0m " : "[%d] ", sh.last_status);
            strbuf_append(out, num);
        }
        if (color)
            strbuf_append(out, "\033[1;32m");
        strbuf_append(out, user_name());
        strbuf_addc(out, '@');
        strbuf_append(out, host_name());
        if (color)
            strbuf_append(out, "\033[0m");
        strbuf_addc(out, ':');
        if (color)
            strbuf_append(out, "\033[1;34m");
        strbuf_append(out, prompt_cwd(0));
        if (color)
            strbuf_append(out, "\033[0m");
        strbuf_append(out, sign);
        strbuf_addc(out, ' ');
        return;
    }
    for (const char *p = ps1; *p; p++) {
        if (*p != '\\') {
            strbuf_addc(out, *p);
            continue;
        }
        char c = p[1];
        if (!c) {
            strbuf_addc(out, '\\');
            break;
        }
        p++;
        switch (c) {
        case 'u':
            strbuf_append(out, user_name());
            break;
        case 'h':
        case 'H':
            strbuf_append(out, host_name());
            break;
        case 'w':
            strbuf_append(out, prompt_cwd(0));
            break;
        case 'W':
            strbuf_append(out, prompt_cwd(1));
            break;
        case '$':
            strbuf_append(out, sign);
            break;
        case 'n':
            strbuf_addc(out, '\n');
            break;
        case 'e':
            strbuf_addc(out, '\033');
            break;
        case '\\':
            strbuf_addc(out, '\\');
            break;
        case '[':
        case ']':
            break;
        default:
            strbuf_addc(out, '\\');
            strbuf_addc(out, c);
            break;
        }
    }
}

int shell_main(int argc, char **argv) {
    char stack_base = 0;
    stack_guard_init(&stack_base);
    // Builtins that keep their text in standard strings allocate through
    // operator new; when that fails the shell ends as it does when xmalloc
    // fails, instead of aborting on an uncaught exception.
    std::set_new_handler(out_of_memory);
    sh.tty_fd = -1;
    sh.shell_pid = static_cast<int>(getpid());
    const char *argv0 = argc > 0 && argv[0] ? argv[0] : "kavrin-sh";
    bool login = argv0[0] == '-';
    {
        temp_pos mark = temp_mark();
        import_environment();
        temp_release(mark);
    }
    const char *command = nullptr;
    bool force_interactive = false;
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1]) {
        const char *a = argv[i++];
        if (strcmp(a, "--") == 0)
            break;
        if (strcmp(a, "--version") == 0) {
            printf("kavrin-sh %s\n", shell_version);
            return 0;
        }
        if (strcmp(a, "--help") == 0) {
            printf("%s\n", usage_line);
            return 0;
        }
        if (strcmp(a, "--login") == 0) {
            login = true;
            continue;
        }
        for (const char *p = a + 1; *p; p++) {
            if (*p == 'c') {
                if (i >= argc) {
                    shell_error("-c: option requires an argument");
                    return 2;
                }
                command = argv[i++];
                break;
            }
            switch (*p) {
            case 'l':
                login = true;
                break;
            case 'e':
                sh.opt_errexit = 1;
                break;
            case 'i':
                force_interactive = true;
                break;
            case 'x':
                sh.opt_xtrace = 1;
                break;
            case 's':
                break;
            default:
                shell_error("-%c: invalid option", *p);
                return 2;
            }
        }
    }
    const char *script = nullptr;
    const char *name = nullptr;
    if (!command && i < argc)
        script = argv[i++];
    else if (command && i < argc)
        name = argv[i++];
    sh.shell_name = name ? name : script ? script : argv0;
    sh.pos_count = argc - i;
    sh.pos_args = argv + i;
    sh.interactive = force_interactive || (!command && !script && isatty(0) && isatty(2));

    set_defaults();
    signal(SIGPIPE, SIG_DFL);
    // A script started in the background by another shell keeps its
    // commands out of reach of the terminal's interrupt, as that shell did.
    if (!sh.interactive)
        keep_entry_ignored_signals();
    if (sh.interactive)
        setup_terminal();
    if (login) {
        source_file("/etc/profile", 1);
        source_home_file("%s/.profile");
    }
    if (sh.interactive) {
        source_home_file("%s/.kavrin_shrc");
        const char *home = get_var("HOME");
        if (home) {
            char path[PATH_MAX];
            snprintf(path, sizeof path, "%s/.kavrin_sh_history", home);
            history_load(path);
        }
        sh.complete_hook = complete_word;
        sh.last_status = 0;
    }

    if (command) {
        run_text(command);
        note_interrupt();
        exit_shell(sh.last_status);
    }
    if (script) {
        char *text = read_file(script);
        if (!text) {
            shell_error("%s: %s", script, strerror(errno));
            return 127;
        }
        held_text hold(text);
        run_text(hold.text);
        exit_shell(sh.last_status);
    }
    main_loop();
}
