// The executor: walks syntax trees, creates the processes for commands,
// pipelines, subshells and command substitutions, and keeps the
// control-flow state of loops, functions and interrupts.
#include "exec.h"
#include "builtins.h"
#include "builtins_io.h"
#include "expand.h"
#include "jobs.h"
#include "redir.h"
#include "vars.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int text_nesting;

namespace {

held_text *held_texts;
bool traps_running;

constexpr int job_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGTERM};

// The signals (one bit each: SIGINT, SIGQUIT and SIGTSTP) that children
// leave ignored, so that a terminal interrupt meant for the foreground does
// not reach background work, and a stop key does not reach work that no
// job can take back.
unsigned kept_ignored;

unsigned signal_bit(int sig) {
    return 1u << sig;
}

void trace_words(char **words, int count) {
    strbuf sb{};
    strbuf_addc(&sb, '+');
    for (int i = 0; i < count; i++) {
        strbuf_addc(&sb, ' ');
        strbuf_append(&sb, words[i]);
    }
    strbuf_addc(&sb, '\n');
    fflush(stdout);
    write_all(2, sb.data, sb.length);
    strbuf_free(&sb);
}

struct saved_assign {
    char *name;
    char *old_value;
    int old_exported;
};

// Takes back the first COUNT saved assignments, the last made first.
void restore_assigns(const saved_assign *saved, int count) {
    for (int i = count - 1; i >= 0; i--) {
        if (saved[i].old_value)
            set_var(saved[i].name, saved[i].old_value, saved[i].old_exported);
        else
            unset_var(saved[i].name);
    }
}

char *assign_name(const char *word) {
    return temp_strndup(word, assign_prefix_len(word));
}
const char *assign_value(const char *word) {
    return word + assign_prefix_len(word) + 1;
}

// A function called more than once keeps its body parsed, so that later
// calls run the tree instead of parsing the text again. The tree depends on
// the aliases of when it was parsed and is dropped when any of them changes,
// or when its own function is redefined or removed; one still running then
// is freed when its last call ends.
// A script may keep thousands of small bodies: each is one block, this
// record followed by a copy of the tree that holds nothing else (no token
// texts the parse left behind, no spare room in its lists).
struct parsed_body {
    node *tree;
    unsigned generation;
    int running;
    bool dropped;
    alignas(node *) unsigned char data[];
};

void free_parsed(parsed_body *pb) {
    free(pb);
}

void release_parsed(parsed_body *pb) {
    pb->dropped = true;
    if (!pb->running)
        free_parsed(pb);
}

parsed_body *body_tree(nv_entry *fn) {
    auto *pb = static_cast<parsed_body *>(fn->parsed);
    if (pb && pb->generation == names_generation())
        return pb;
    if (pb) {
        fn->parsed = nullptr;
        release_parsed(pb);
    }
    // A function called once (as in a script that defines and calls each
    // of many functions once) is not kept twice.
    if (++fn->calls < 2)
        return nullptr;
    // A body that no longer parses is left to the text path, which reports.
    temp_pos mark = temp_mark();
    node *tree = nullptr;
    int silenced = sh_errors_silenced;
    sh_errors_silenced = 1;
    size_t pos = 0;
    int r = parse_complete_command(fn->value, &pos, &tree);
    sh_errors_silenced = silenced;
    while (fn->value[pos] == ' ' || fn->value[pos] == '\t' || fn->value[pos] == '\n')
        pos++;
    if (r != 0 || !tree || fn->value[pos]) {
        temp_release(mark);
        return nullptr;
    }
    // A group without redirections of its own only runs its list and
    // passes the list's status on, so the kept copy starts at the list.
    if (tree->kind == N_GROUP && !tree->redirs && tree->left)
        tree = tree->left;
    pb = static_cast<parsed_body *>(xmalloc(sizeof(parsed_body) + tree_block_size(tree)));
    pb->tree = copy_tree(tree, pb->data);
    pb->generation = names_generation();
    pb->running = 0;
    pb->dropped = false;
    temp_release(mark);
    fn->parsed = pb;
    return pb;
}

// Runs a kept body as run_text runs the one command of its text.
void run_parsed(parsed_body *pb) {
    pb->running++;
    temp_pos mark = temp_mark();
    exec_node(pb->tree, 0);
    run_pending_traps();
    temp_release(mark);
    if (sh.loop_depth == 0)
        sh.break_count = sh.continue_count = 0;
    pb->running--;
    if (pb->dropped && !pb->running)
        free_parsed(pb);
}

} // namespace

void drop_parsed_body(nv_entry *function) {
    auto *pb = static_cast<parsed_body *>(function->parsed);
    function->parsed = nullptr;
    release_parsed(pb);
}

namespace {

int call_function(const char *name, nv_entry *fn, word_list *args) {
    if (sh.func_depth > max_func_depth || text_nesting >= max_text_nesting) {
        shell_error("%s: function nesting too deep", name);
        return 1;
    }
    int saved_count = sh.pos_count;
    char **saved_args = sh.pos_args;
    int saved_loop = sh.loop_depth;
    sh.pos_count = args->count - 1;
    sh.pos_args = args->items + 1;
    sh.loop_depth = 0;
    sh.func_depth++;
    text_nesting++;
    // The function may be redefined or removed while it runs: nothing of
    // its entry is used after this.
    if (parsed_body *pb = body_tree(fn))
        run_parsed(pb);
    else
        run_text(temp_strdup(fn->value));
    text_nesting--;
    local_unwind();
    sh.func_depth--;
    sh.return_pending = 0;
    restore_positional(saved_count, saved_args);
    sh.loop_depth = saved_loop;
    return sh.last_status;
}

// The common external command (no redirections, no assignments, not
// already in a child) is started with vfork: the child only resets signals
// and calls execve, and reports a failure back through shared memory. A
// file that is no executable image is left to the ordinary path (returns
// -1), since running it as a script needs a child of its own.
#if !defined(__SANITIZE_ADDRESS__)
// Kept apart so that nothing the child sees changes after vfork returns.
// As with fork_held, every signal is held back until the child has dropped
// the shell's handlers (TRAPPED, the job signals): a handler run in the
// child would also write the parent's memory.
__attribute__((noinline)) pid_t vfork_exec(const char *path, char **argv, char **env,
                                           int job_control, int tty, unsigned keep_ignored,
                                           const sigset_t *trapped, volatile int *exec_errno) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = vfork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < trap_slots; sig++)
        if (sigismember(trapped, sig) == 1)
            sigaction(sig, &dfl, nullptr);
    // As in child_setup: the signals first, SIGTTOU once the terminal is ours.
    for (int sig : job_signals)
        if (sig != SIGTTOU)
            sigaction(sig, keep_ignored & (1u << sig) ? &ign : &dfl, nullptr);
    if (job_control) {
        setpgid(0, 0);
        tcsetpgrp(tty, getpid());
    }
    sigaction(SIGTTOU, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execve(path, argv, env);
    *exec_errno = errno;
    _exit(127);
}
#endif

int spawn_simple(node *n, char **argv) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's interceptors keep state that a vfork child would
    // change under the parent; tests run the ordinary path instead.
    (void)n;
    (void)argv;
    return -1;
#else
    const char *name = argv[0];
    const char *path = name;
    if (!strchr(name, '/')) {
        path = path_search(name);
        if (!path) {
            shell_error("%s: command not found", name);
            return 127;
        }
    }
    char **env = build_environ();
    flush_all();
    volatile int exec_errno = 0;
    int job_control = sh.job_control;
    sigset_t trapped;
    sigemptyset(&trapped);
    for (int sig = 1; sig < trap_slots; sig++)
        if (trap_catches(sig))
            sigaddset(&trapped, sig);
    pid_t pid =
        vfork_exec(path, argv, env, job_control, sh.tty_fd, kept_ignored, &trapped, &exec_errno);
    if (pid < 0) {
        shell_error("fork: %s", strerror(errno));
        return 126;
    }
    if (exec_errno) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
            ;
        int err = exec_errno;
        if (err == ENOEXEC)
            return -1;
        struct stat sb;
        if (err == EACCES && stat(path, &sb) == 0 && S_ISDIR(sb.st_mode))
            err = EISDIR;
        shell_error("%s: %s", name, strerror(err));
        return err == ENOENT ? 127 : 126;
    }
    if (job_control)
        setpgid(pid, pid);
    return wait_job(pid, &pid, 1, n, nullptr);
#endif
}

int exec_simple(node *n, int in_child) {
    temp_pos mark = temp_mark();
    char **words = n->words.items;
    int nwords = n->words.count;
    int nassign = 0;
    while (nassign < nwords && assign_prefix_len(words[nassign]) > 0)
        nassign++;
    sh.subst_count = 0;
    expand_failed = 0;
    word_list args{};
    for (int i = nassign; i < nwords; i++)
        expand_word(words[i], &args);
    // A failed expansion stops the command: it does not run and none of
    // its assignments is made.
    if (expand_failed) {
        temp_release(mark);
        return 1;
    }
    // So does an interrupt during a command substitution: the words are
    // what was read before it, and the command was not meant to run on them.
    if (sh.interrupted) {
        temp_release(mark);
        return 130;
    }

    int status = 0;
    if (args.count == 0) {
        // Each value sees the assignments before it (a=1 b=$a); when one
        // fails to expand, those already made are taken back.
        auto *saved = static_cast<saved_assign *>(
            temp_alloc(sizeof(saved_assign) * static_cast<size_t>(nassign)));
        for (int i = 0; i < nassign; i++) {
            char *name = assign_name(words[i]);
            var *v = find_var(name);
            saved[i] = saved_assign{name, v ? temp_strdup(v->value) : nullptr, v ? v->exported : 0};
            char *value = expand_string(assign_value(words[i]));
            if (expand_failed || sh.interrupted) {
                restore_assigns(saved, i);
                temp_release(mark);
                return expand_failed ? 1 : 130;
            }
            set_var(name, value, -1);
        }
        if (sh.opt_xtrace)
            for (int i = 0; i < nassign; i++)
                trace_words(&words[i], 1);
        status = sh.subst_count ? sh.subst_status : 0;
        if (n->redirs) {
            fd_save saves[max_fd_saves];
            int nsaves = 0;
            if (apply_redirs(n->redirs, saves, &nsaves) < 0)
                status = 1;
            undo_redirs(saves, nsaves);
        }
        temp_release(mark);
        return status;
    }
    if (sh.opt_xtrace)
        trace_words(args.items, args.count);

    const char *cmd = args.items[0];
    nv_entry *fn = nv_find(func_list, cmd);
    builtin_handler bi = fn ? nullptr : find_builtin(cmd);
    if (bi && args.count == 1 && strcmp(cmd, "exec") == 0) {
        status = apply_redirs(n->redirs, nullptr, nullptr) < 0 ? 1 : 0;
        temp_release(mark);
        return status;
    }
    if (fn || bi) {
        fd_save saves[max_fd_saves];
        int nsaves = 0;
        if (n->redirs && apply_redirs(n->redirs, saves, &nsaves) < 0) {
            undo_redirs(saves, nsaves);
            temp_release(mark);
            return 1;
        }
        saved_assign saved[max_prefix_saves];
        int nsaved = 0;
        for (int i = 0; i < nassign && i < max_prefix_saves; i++) {
            char *name = assign_name(words[i]);
            var *v = find_var(name);
            saved[nsaved++] =
                saved_assign{name, v ? temp_strdup(v->value) : nullptr, v ? v->exported : 0};
            char *value = expand_string(assign_value(words[i]));
            if (expand_failed || sh.interrupted)
                break;
            set_var(name, value, 1);
        }
        if (bi == builtin_read)
            sync_stdin();
        if (expand_failed)
            status = 1;
        else if (sh.interrupted)
            status = 130;
        else if (bi)
            status = bi(args.count, args.items);
        else
            status = call_function(cmd, fn, &args);
        restore_assigns(saved, nsaved);
        if (nsaves)
            undo_redirs(saves, nsaves);
        temp_release(mark);
        return status;
    }

    if (!in_child && nassign == 0 && !n->redirs) {
        status = spawn_simple(n, args.items);
        if (status >= 0) {
            temp_release(mark);
            return status;
        }
    }
    pid_t pid = 0;
    if (!in_child) {
        flush_all();
        pid = fork_held();
        if (pid < 0) {
            shell_error("fork: %s", strerror(errno));
            temp_release(mark);
            return 126;
        }
        if (pid == 0) {
            child_setup(0, 1);
        }
    }
    if (pid == 0) {
        if (apply_redirs(n->redirs, nullptr, nullptr) < 0) {
            flush_all();
            _exit(1);
        }
        for (int i = 0; i < nassign; i++) {
            char *value = expand_string(assign_value(words[i]));
            if (expand_failed) {
                flush_all();
                _exit(1);
            }
            set_var(assign_name(words[i]), value, 1);
        }
        exec_external(args.items);
    }
    if (sh.job_control)
        setpgid(pid, pid);
    status = wait_job(pid, &pid, 1, n, nullptr);
    temp_release(mark);
    return status;
}

int exec_pipeline(node *n) {
    int count = n->cmds.count;
    auto *pids = static_cast<pid_t *>(temp_alloc(sizeof(pid_t) * static_cast<size_t>(count)));
    flush_all();
    int prev = -1;
    pid_t group = 0;
    int started = 0;
    for (int k = 0; k < count; k++) {
        int pfd[2] = {-1, -1};
        if (k < count - 1 && pipe(pfd) < 0) {
            shell_error("pipe: %s", strerror(errno));
            break;
        }
        pid_t pid = fork_held();
        if (pid < 0) {
            shell_error("fork: %s", strerror(errno));
            if (pfd[0] >= 0) {
                close(pfd[0]);
                close(pfd[1]);
            }
            break;
        }
        if (pid == 0) {
            child_setup(group, 1);
            if (prev >= 0 && prev != 0) {
                dup2(prev, 0);
                close(prev);
                stdin_source_changed();
            }
            if (pfd[1] >= 0) {
                close(pfd[0]);
                if (pfd[1] != 1) {
                    dup2(pfd[1], 1);
                    close(pfd[1]);
                }
            }
            int st = exec_node(n->cmds.items[k], 1);
            flush_all();
            _exit(st);
        }
        if (sh.job_control) {
            if (!group)
                group = pid;
            setpgid(pid, group);
        }
        pids[started++] = pid;
        if (prev >= 0)
            close(prev);
        if (pfd[1] >= 0)
            close(pfd[1]);
        prev = pfd[0];
    }
    if (prev >= 0)
        close(prev);
    if (started == 0)
        return 126;
    return wait_job(group, pids, started, n, nullptr);
}

// A command whose status is tested, as a condition of if, while, until, !,
// && or ||: -e does not apply in it.
int exec_condition(node *n) {
    sh.cond_depth++;
    int s = exec_node(n, 0);
    sh.cond_depth--;
    return s;
}

// A left-nested chain of `;` is run front to back without recursion, so a
// line of many thousand commands needs no deep stack.
int exec_sequence(node *n) {
    int depth = 0;
    for (node *p = n; p && p->kind == N_SEQ; p = p->left)
        depth++;
    auto **rights = static_cast<node **>(temp_alloc(sizeof(node *) * static_cast<size_t>(depth)));
    node *p = n;
    for (int i = depth - 1; i >= 0; i--, p = p->left)
        rights[i] = p->right;
    int s = exec_node(p, 0);
    for (int i = 0; i < depth; i++) {
        sh.last_status = s;
        run_pending_traps();
        if (should_unwind())
            return s;
        s = exec_node(rights[i], 0);
    }
    return s;
}

// The same for a chain of && and ||. Every command but the last is a
// condition, in which -e does not apply.
int exec_and_or(node *n) {
    int depth = 0;
    for (node *p = n; p && (p->kind == N_AND || p->kind == N_OR); p = p->left)
        depth++;
    auto **links = static_cast<node **>(temp_alloc(sizeof(node *) * static_cast<size_t>(depth)));
    node *p = n;
    for (int i = depth - 1; i >= 0; i--, p = p->left)
        links[i] = p;
    int s = exec_condition(p);
    for (int i = 0; i < depth; i++) {
        sh.last_status = s;
        if (should_unwind())
            return s;
        bool is_and = links[i]->kind == N_AND;
        if (is_and ? s != 0 : s == 0)
            continue;
        node *next = links[i]->right;
        s = i < depth - 1 ? exec_condition(next) : exec_node(next, 0);
    }
    return s;
}

// After each body run of a loop: true when the loop is to be left.
bool loop_control() {
    if (sh.continue_count) {
        if (--sh.continue_count)
            return true;
    }
    if (sh.break_count) {
        sh.break_count--;
        return true;
    }
    if (sh.return_pending || sh.interrupted)
        return true;
    // Each pass of a loop is a point between commands, where traps run,
    // also when the body is one command.
    if (trap_any_pending) {
        run_pending_traps();
        if (should_unwind())
            return true;
    }
    return false;
}

// One pass of a loop's body, whose temporary storage is freed after it:
// true when the loop is to be left.
bool loop_pass(node *body, temp_pos mark, int &result) {
    result = exec_node(body, 0);
    sh.last_status = result;
    temp_release(mark);
    return loop_control();
}

// Leaves a loop; a break of more levels than there are loops ends at the
// outermost one.
int leave_loop(int result) {
    if (sh.break_count && sh.loop_depth == 1)
        sh.break_count = 0;
    sh.loop_depth--;
    return result;
}

int exec_while(node *n) {
    sh.loop_depth++;
    int result = 0;
    for (;;) {
        temp_pos mark = temp_mark();
        int c = exec_condition(n->left);
        sh.last_status = c;
        if (should_unwind()) {
            // break and continue in the condition count this loop as one of
            // their levels, as they do in the body, and the status of a
            // return there is the loop's.
            temp_release(mark);
            result = c;
            if (loop_control())
                break;
            continue;
        }
        if (n->kind == N_WHILE ? c != 0 : c == 0) {
            temp_release(mark);
            break;
        }
        if (loop_pass(n->right, mark, result))
            break;
    }
    return leave_loop(result);
}

int exec_for(node *n) {
    word_list items{};
    if (n->has_in) {
        expand_failed = 0;
        for (int i = 0; i < n->words.count; i++)
            expand_word(n->words.items[i], &items);
        // A list that failed to expand is not looped over at all.
        if (expand_failed)
            return 1;
    } else {
        for (int i = 0; i < sh.pos_count; i++)
            word_list_add(&items, temp_strdup(sh.pos_args[i]));
    }
    sh.loop_depth++;
    int result = 0;
    for (int i = 0; i < items.count; i++) {
        set_var(n->name, items.items[i], -1);
        if (loop_pass(n->left, temp_mark(), result))
            break;
    }
    return leave_loop(result);
}

int exec_case(node *n) {
    // A subject or pattern that fails to expand ends the case command
    // without running a branch.
    expand_failed = 0;
    char *subject = expand_string(n->name);
    if (expand_failed)
        return 1;
    for (case_item *it = n->items; it; it = it->next)
        for (int i = 0; i < it->patterns.count; i++) {
            char *pattern = expand_pattern(it->patterns.items[i]);
            if (expand_failed)
                return 1;
            if (pattern_match(pattern, subject))
                return it->body ? exec_node(it->body, 0) : 0;
        }
    return 0;
}

} // namespace

held_text::held_text(char *t) : text(t), prev(held_texts) {
    held_texts = this;
}
held_text::~held_text() {
    held_texts = prev;
    free(text);
}

bool should_unwind() {
    return sh.break_count || sh.continue_count || sh.return_pending || sh.interrupted;
}

void restore_positional(int count, char **args) {
    if (sh.pos_args != args)
        release_positional(sh.pos_args);
    sh.pos_count = count;
    sh.pos_args = args;
}

void (*child_signal_action(int sig))(int) {
    return kept_ignored & signal_bit(sig) ? SIG_IGN : SIG_DFL;
}

void reset_job_signals() {
    for (int sig : job_signals)
        signal(sig, child_signal_action(sig));
}

void keep_ignored_signals() {
    for (int sig : {SIGINT, SIGQUIT}) {
        kept_ignored |= signal_bit(sig);
        signal(sig, SIG_IGN);
    }
}

void keep_stop_ignored() {
    kept_ignored |= signal_bit(SIGTSTP);
    signal(SIGTSTP, SIG_IGN);
}

void keep_entry_ignored_signals() {
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP}) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            kept_ignored |= signal_bit(sig);
    }
}

int run_text(const char *text) {
    return run_text_from(text, 0, nullptr);
}

int run_text_from(const char *text, size_t pos, node *first) {
    if (first) {
        exec_node(first, 0);
        run_pending_traps();
        if (sh.return_pending || sh.interrupted)
            return sh.last_status;
        if (sh.loop_depth == 0)
            sh.break_count = sh.continue_count = 0;
    }
    while (text[pos]) {
        temp_pos mark = temp_mark();
        node *tree = nullptr;
        int r = parse_complete_command(text, &pos, &tree);
        if (r != 0) {
            if (r == 1)
                shell_error("syntax error: unexpected end of input");
            sh.last_status = 2;
            temp_release(mark);
            break;
        }
        if (tree) {
            exec_node(tree, 0);
            run_pending_traps();
        }
        temp_release(mark);
        if (sh.return_pending || sh.interrupted)
            break;
        if (sh.loop_depth == 0)
            sh.break_count = sh.continue_count = 0;
    }
    return sh.last_status;
}

int exec_node(node *n, int in_child) {
    if (!n)
        return 0;
    if (sh.interrupted)
        return 130;
    if (stack_exhausted()) {
        shell_error("nesting too deep");
        sh.last_status = 2;
        return 2;
    }
    fd_save saves[max_fd_saves];
    int nsaves = 0;
    bool applied = false;
    if (n->kind != N_SIMPLE && n->redirs) {
        applied = true;
        if (apply_redirs(n->redirs, saves, &nsaves) < 0) {
            undo_redirs(saves, nsaves);
            sh.last_status = 1;
            return 1;
        }
    }
    int result = 0;
    switch (n->kind) {
    case N_SIMPLE:
        result = exec_simple(n, in_child);
        break;
    case N_PIPELINE:
        result = exec_pipeline(n);
        break;
    case N_AND:
    case N_OR:
        result = exec_and_or(n);
        break;
    case N_SEQ:
        result = exec_sequence(n);
        break;
    case N_BACKGROUND:
        result = run_forked(n->left, n->left, 1);
        break;
    case N_NOT: {
        int s = exec_condition(n->left);
        // A return, break or continue keeps its own status, as in the other
        // conditions: "! return 3" returns 3.
        result = should_unwind() ? s : s == 0 ? 1 : 0;
        break;
    }
    case N_SUBSHELL:
        result = in_child ? exec_node(n->left, 0) : run_forked(n->left, n, 0);
        break;
    case N_GROUP:
        result = exec_node(n->left, 0);
        break;
    case N_IF: {
        int s = exec_condition(n->left);
        sh.last_status = s;
        if (should_unwind())
            result = s;
        else if (s == 0)
            result = exec_node(n->right, 0);
        else
            result = n->else_part ? exec_node(n->else_part, 0) : 0;
        break;
    }
    case N_WHILE:
    case N_UNTIL:
        result = exec_while(n);
        break;
    case N_FOR:
        result = exec_for(n);
        break;
    case N_CASE:
        result = exec_case(n);
        break;
    case N_FUNCDEF:
        nv_set(&func_list, n->name, n->body_text);
        result = 0;
        break;
    }
    if (applied)
        undo_redirs(saves, nsaves);
    sh.last_status = result;
    if (sh.opt_errexit && result != 0 && sh.cond_depth == 0 &&
        (n->kind == N_SIMPLE || n->kind == N_PIPELINE || n->kind == N_SUBSHELL) && !should_unwind())
        exit_shell(result);
    return result;
}

namespace {

sigset_t mask_before_fork;
bool signals_held;

} // namespace

pid_t fork_held() {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }
    mask_before_fork = old;
    signals_held = true;
    return 0;
}

void release_held_signals() {
    if (!signals_held)
        return;
    signals_held = false;
    sigprocmask(SIG_SETMASK, &mask_before_fork, nullptr);
}

void child_setup(int pgid, int foreground) {
    // The child's signals are reset before it takes the terminal, so that
    // a Ctrl-C or Ctrl-Z typed as soon as it owns the terminal reaches it
    // with its default action. SIGTTOU stays ignored until then: a process
    // outside the foreground group that sets the foreground group gets it.
    for (int sig : job_signals)
        if (sig != SIGTTOU)
            signal(sig, child_signal_action(sig));
    if (sh.job_control) {
        setpgid(0, pgid);
        if (foreground)
            tcsetpgrp(sh.tty_fd, pgid ? pgid : getpid());
    }
    signal(SIGTTOU, SIG_DFL);
    sh.job_control = 0;
    sh.interactive = 0;
    clear_traps_in_child();
    release_held_signals();
}

int run_forked(node *n, node *job_node, int background) {
    flush_all();
    int had_job_control = sh.job_control;
    pid_t pid = fork_held();
    if (pid < 0) {
        shell_error("fork: %s", strerror(errno));
        return 126;
    }
    if (pid == 0) {
        // A background job without job control ignores the interrupt and
        // quit signals; they are kept ignored before child_setup sets the
        // job signals (from the kept set) and lets signals in.
        bool detached = background && !had_job_control;
        if (detached)
            keep_ignored_signals();
        child_setup(0, !background);
        if (detached) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd > 0) {
                dup2(fd, 0);
                close(fd);
                stdin_source_changed();
            }
        }
        int st = exec_node(n, 1);
        flush_all();
        _exit(st);
    }
    if (sh.job_control)
        setpgid(pid, pid);
    if (!background)
        return wait_job(pid, &pid, 1, job_node, nullptr);
    sh.last_bg_pid = pid;
    job *j = add_job(pid, &pid, 1, job_node);
    if (sh.interactive)
        fprintf(stderr, "[%d] %d\n", j->id, static_cast<int>(pid));
    return 0;
}

void run_pending_traps() {
    if (traps_running || !trap_any_pending || traps_inherited)
        return;
    trap_any_pending = 0;
    traps_running = true;
    for (int sig = 1; sig < trap_slots; sig++) {
        if (!trap_pending[sig])
            continue;
        trap_pending[sig] = 0;
        if (!trap_table[sig] || !*trap_table[sig])
            continue;
        int saved = sh.last_status;
        held_text copy(xstrdup(trap_table[sig]));
        // The action of a signal that came before an interrupt still runs;
        // the interrupt then goes on stopping what it stopped.
        int was_interrupted = sh.interrupted;
        sh.interrupted = 0;
        run_text(copy.text);
        if (was_interrupted)
            sh.interrupted = 1;
        sh.last_status = saved;
    }
    traps_running = false;
}

void exit_shell(int status) {
    static bool exit_trap_running;
    if (trap_table[0] && !exit_trap_running && !traps_inherited) {
        sh.last_status = status;
        exit_trap_running = true;
        held_text action(trap_table[0]);
        trap_table[0] = nullptr;
        // The shell may be leaving because an interrupt stopped its last
        // command; the action runs all the same.
        sh.interrupted = 0;
        run_text(action.text);
    }
    flush_all();
    exit(status);
}

char *path_search(const char *name) {
    const char *path = get_var("PATH");
    if (!path)
        path = default_path;
    size_t nl = strlen(name);
    char buf[PATH_MAX];
    for (const char *p = path;;) {
        const char *colon = strchr(p, ':');
        size_t cl = colon ? static_cast<size_t>(colon - p) : strlen(p);
        int len;
        if (cl == 0)
            len = snprintf(buf, sizeof buf, "./%s", name);
        else
            len = snprintf(buf, sizeof buf, "%.*s/%s", static_cast<int>(cl), p, name);
        if (len > 0 && static_cast<size_t>(len) < sizeof buf && nl) {
            struct stat st;
            if (access(buf, X_OK) == 0 && stat(buf, &st) == 0 && S_ISREG(st.st_mode))
                return temp_strdup(buf);
        }
        if (!colon)
            return nullptr;
        p = colon + 1;
    }
}

char **build_environ() {
    int n = 0;
    for (var *v = var_list; v; v = v->next)
        n += v->exported;
    auto **env = static_cast<char **>(temp_alloc(sizeof(char *) * (static_cast<size_t>(n) + 1)));
    int i = 0;
    for (var *v = var_list; v; v = v->next) {
        if (!v->exported)
            continue;
        size_t a = strlen(v->name), b = strlen(v->value);
        auto *s = static_cast<char *>(temp_alloc(a + b + 2));
        memcpy(s, v->name, a);
        s[a] = '=';
        memcpy(s + a + 1, v->value, b + 1);
        env[i++] = s;
    }
    env[i] = nullptr;
    return env;
}

void exec_external(char **argv) {
    const char *name = argv[0];
    const char *path = name;
    if (!strchr(name, '/')) {
        path = path_search(name);
        if (!path) {
            shell_error("%s: command not found", name);
            flush_all();
            _exit(127);
        }
    }
    flush_all();
    execve(path, argv, build_environ());
    int err = errno;
    if (err == ENOEXEC) {
        char *text = read_file(path);
        if (text) {
            static held_text *script;
            script = new (xmalloc(sizeof(held_text))) held_text(text);
            int argc = 0;
            while (argv[argc])
                argc++;
            sh.shell_name = path;
            // A script without "#!" is a shell of its own.
            sh.shell_pid = static_cast<int>(getpid());
            sh.pos_args = argv + 1;
            sh.pos_count = argc - 1;
            // The script starts afresh, not inside the caller's loops,
            // functions or conditions.
            sh.loop_depth = sh.func_depth = sh.cond_depth = 0;
            sh.break_count = sh.continue_count = sh.return_pending = 0;
            run_text(script->text);
            exit_shell(sh.last_status);
        }
    }
    if (err == EACCES) {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            err = EISDIR;
    }
    shell_error("%s: %s", name, strerror(err));
    flush_all();
    _exit(err == ENOENT ? 127 : 126);
}

int source_file(const char *path, int silent) {
    char *text = read_file(path);
    if (!text) {
        if (!silent)
            shell_error("%s: %s", path, strerror(errno));
        return 1;
    }
    held_text hold(text);
    run_text(hold.text);
    sh.return_pending = 0;
    return sh.last_status;
}
