// The shell-wide state record and the small utilities every part of the
// shell uses: temporary storage, heap strings, word lists, the error printer.
#pragma once

#include <csignal>
#include <cstddef>
#include <string_view>
#include <termios.h>

inline constexpr const char *shell_version = "0.42";
inline constexpr const char *default_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The completion callback of the line editor, set during interactive
// start-up: given the line and the cursor offset it returns a
// NULL-terminated heap array of heap candidate texts, or nullptr, and puts
// the offset where the completed word starts into START.
using complete_fn = char **(*)(const char *line, int cursor, int *start);

struct temp_chunk;

// A position in temporary storage: everything allocated after it is freed in
// bulk by temp_release.
struct temp_pos {
    temp_chunk *chunk;
    size_t used;
};

struct shell_state {
    int last_status;
    int interactive;
    int job_control;
    int opt_errexit;
    int opt_xtrace;
    const char *shell_name;
    int pos_count;
    char **pos_args;
    int last_bg_pid;
    // The process ID of the shell that was started, which "$$" gives in
    // every subshell, command substitution and background job as well.
    int shell_pid;
    int shell_pgid;
    int tty_fd;
    struct termios saved_tty_modes;
    volatile sig_atomic_t interrupted;
    int line_cancelled;
    int loop_depth;
    int break_count;
    int continue_count;
    int return_pending;
    int func_depth;
    int cond_depth;
    int subst_count;
    int subst_status;
    int stopped_warned;
    char host_name[65];
    complete_fn complete_hook;
};

extern shell_state sh;

// Temporary storage. Blocks are zeroed; temp_release frees everything
// allocated since the mark was taken.
void *temp_alloc(size_t n);
temp_pos temp_mark();
void temp_release(temp_pos mark);
char *temp_strdup(const char *s);
char *temp_strndup(const char *s, size_t n);
inline char *temp_strdup(std::string_view s) {
    return temp_strndup(s.data(), s.size());
}

// Heap helpers: on failure the process ends at once with status 2.
void *xmalloc(size_t n);
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);
[[noreturn]] void out_of_memory();

struct strbuf {
    char *data;
    size_t length;
    size_t capacity;
};

void strbuf_append(strbuf *sb, const char *s, size_t n);
inline void strbuf_append(strbuf *sb, std::string_view s) {
    strbuf_append(sb, s.data(), s.size());
}
// One character: the lexer adds words this way, so the common case of
// room to spare stays inline.
inline void strbuf_addc(strbuf *sb, char c) {
    if (sb->length + 2 <= sb->capacity) {
        sb->data[sb->length++] = c;
        sb->data[sb->length] = '\0';
        return;
    }
    strbuf_append(sb, &c, 1);
}
// Copies the text into temporary storage, frees the heap data, zeroes sb.
char *strbuf_finish(strbuf *sb);
void strbuf_free(strbuf *sb);

struct word_list {
    char **items;
    int count;
    int capacity;
};

void word_list_add(word_list *wl, char *s);

// String equality that rejects most mismatches on the first character,
// for the lookups done on every command.
inline bool str_eq(const char *a, const char *b) {
    return a[0] == b[0] && __builtin_strcmp(a, b) == 0;
}

// Writes all N bytes of S, going on after interrupted and partial writes;
// false when the descriptor takes no more.
bool write_all(int fd, const char *s, size_t n);

void shell_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// While set, shell_error writes nothing: the completeness check of the main
// loop parses silently.
extern int sh_errors_silenced;
const char *get_var(const char *name);
void set_var(const char *name, const char *value, int export_flag);
int shell_interrupted();

// BASE is an address near the bottom of the main stack; afterwards
// stack_exhausted tells when recursion has used most of the stack.
void stack_guard_init(const void *base);
bool stack_exhausted();

[[noreturn]] void exit_shell(int status);
const char *host_name();
// The physical working directory in temporary storage, or nullptr with errno
// set when the system cannot report it.
char *current_dir();
const char *prompt_cwd(int basename_only);
char *plain_read_line(const char *prompt);
char *read_file(const char *path);
// Flushes every output stream; also puts the offset of a script read from
// standard input where the shell's reading stands (sync_stdin), since every
// child is started after it.
void flush_all();
void sync_stdin();
// Descriptor 0 is about to be redirected or closed: lines read ahead from it
// are forgotten.
void stdin_replaced();
// Descriptor 0 now refers to something else (a pipe in a pipeline's child,
// a saved descriptor put back); what was learnt about it no longer holds.
void stdin_source_changed();
