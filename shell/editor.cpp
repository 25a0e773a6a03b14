// The terminal line editor. It speaks to the terminal with a handful of
// ANSI sequences only: cursor up, down and right, return, clear to the end
// of the screen. Every step redraws the prompt and the whole line from the
// row where the prompt starts, so the screen never depends on what the
// terminal did with earlier output.
#include "editor.h"
#include "history.h"
#include "shell.h"
#include "signals.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Terminals that report no width, or an unusable one, are taken as this wide.
constexpr int default_width = 80;
constexpr int min_width = 4;
// An ESC not followed by another byte within this time is a key of its own.
constexpr int escape_wait_ms = 50;
constexpr size_t search_query_max = 127;
// The search prompt is cut to one less than this.
constexpr size_t search_prompt_size = 192;
constexpr int list_max = 200;
// Numbers in escape sequences stop growing here.
constexpr int escape_number_max = 100000;

struct edit_buf {
    char *data;
    size_t length;
    size_t capacity;
    size_t cursor;
};

struct out_buf {
    char *data;
    size_t length;
    size_t capacity;
};

// Both buffers stay allocated between lines; only their contents are reset.
edit_buf buf;
out_buf out;

enum class step { go_on, accept, cancel, end };

struct editor {
    int in;
    int out;
    const char *prompt;
    int width;
    int cursor_row;
    int end_row;
    int hist_index;
    char *saved_line;
    int pending;
    bool tab_flag;
};

// --- output ---

void out_append(const char *s, size_t n) {
    if (out.length + n > out.capacity) {
        size_t cap = 2 * (out.length + n) + 64;
        auto *grown = static_cast<char *>(realloc(out.data, cap));
        if (!grown) {
            out.length = 0;
            return;
        }
        out.data = grown;
        out.capacity = cap;
    }
    memcpy(out.data + out.length, s, n);
    out.length += n;
}

void out_str(const char *s) {
    out_append(s, strlen(s));
}

void out_move(int count, char letter) {
    if (count <= 0)
        return;
    char seq[32];
    int n = snprintf(seq, sizeof seq, "\033[%d%c", count, letter);
    out_append(seq, static_cast<size_t>(n));
}

void out_flush(int fd) {
    write_all(fd, out.data, out.length);
    out.length = 0;
}

// Where TEXT leaves the cursor, as text_extent, for the line (COMMANDS
// false) or the prompt (true).
screen_pos measure(const char *text, size_t length, screen_pos pos, int width, bool commands);

// The length in bytes of the UTF-8 sequence that LEAD begins; a byte that
// begins none stands alone.
size_t utf8_length(unsigned lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// One character of text as text_extent sees it: its length in bytes, its
// width, and whether the terminal would act on it instead of showing it.
struct text_char {
    size_t length;
    int width;
    bool control;
};

// COMMANDS tells whether a command to the terminal (ESC "]" ...) is taken
// whole: in a prompt it is meant for the terminal; in the line the editor
// shows its text, without the control bytes, like that of anything else.
text_char next_char(const unsigned char *t, size_t n, bool commands) {
    unsigned char c = t[0];
    if (c == 0x1b && n > 1 && t[1] == '[') {
        size_t i = 2;
        while (i < n) {
            unsigned char f = t[i++];
            if (f >= 0x40 && f <= 0x7e)
                break;
        }
        return {i, 0, true};
    }
    // A command to the terminal itself (a window title set from the
    // prompt, say) shows nothing either; it ends with BEL or ESC "\".
    if (commands && c == 0x1b && n > 1 && t[1] == ']') {
        size_t i = 2;
        while (i < n) {
            if (t[i] == 0x07)
                return {i + 1, 0, true};
            if (t[i] == 0x1b && i + 1 < n && t[i + 1] == '\\')
                return {i + 2, 0, true};
            i++;
        }
        return {i, 0, true};
    }
    size_t want = utf8_length(c);
    uint32_t cp = want == 4 ? c & 0x07u : want == 3 ? c & 0x0Fu : want == 2 ? c & 0x1Fu : c;
    size_t len = 1;
    while (len < want && len < n && (t[len] & 0xC0) == 0x80) {
        cp = (cp << 6) | (t[len] & 0x3Fu);
        len++;
    }
    // A sequence cut short, or a stray continuation byte, is shown by the
    // terminal as one replacement character.
    if (len < want || (c >= 0x80 && c < 0xC0))
        return {len, 1, false};
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    return {len, char_width(cp), control};
}

bool is_printable_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// The line's text goes out without the characters a terminal would act on
// (they take no room in text_extent either), so that bytes recalled from a
// damaged history file or typed through cannot move the cursor or change
// the terminal's state.
void out_text(const char *text, size_t n) {
    auto *t = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    size_t run = 0;
    while (i < n) {
        if (is_printable_ascii(t[i])) {
            i++;
            continue;
        }
        text_char ch = next_char(t + i, n - i, false);
        if (ch.control) {
            out_append(text + run, i - run);
            run = i + ch.length;
        }
        i += ch.length;
    }
    out_append(text + run, n - run);
}

int terminal_width(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col <= min_width)
        return default_width;
    return ws.ws_col;
}

// --- the line ---

bool buf_reserve(size_t new_length) {
    if (new_length < buf.capacity)
        return true;
    size_t cap = 2 * new_length + 2;
    auto *grown = static_cast<char *>(realloc(buf.data, cap));
    if (!grown)
        return false;
    buf.data = grown;
    buf.capacity = cap;
    return true;
}

void buf_insert(size_t at, const char *s, size_t n) {
    if (!n || !buf_reserve(buf.length + n))
        return;
    memmove(buf.data + at + n, buf.data + at, buf.length - at + 1);
    memcpy(buf.data + at, s, n);
    buf.length += n;
    if (buf.cursor >= at)
        buf.cursor += n;
}

void buf_set(const char *s) {
    size_t n = strlen(s);
    if (!buf_reserve(n))
        return;
    memcpy(buf.data, s, n + 1);
    buf.length = n;
    buf.cursor = n;
}

void buf_delete(size_t a, size_t b) {
    if (b > buf.length)
        b = buf.length;
    if (a >= b)
        return;
    memmove(buf.data + a, buf.data + b, buf.length - b + 1);
    buf.length -= b - a;
    if (buf.cursor >= b)
        buf.cursor -= b - a;
    else if (buf.cursor > a)
        buf.cursor = a;
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t char_left(size_t pos) {
    if (pos > 0)
        pos--;
    while (pos > 0 && is_continuation(buf.data[pos]))
        pos--;
    return pos;
}

size_t char_right(size_t pos) {
    if (pos < buf.length)
        pos++;
    while (pos < buf.length && is_continuation(buf.data[pos]))
        pos++;
    return pos;
}

size_t word_left(size_t pos) {
    while (pos > 0 && buf.data[pos - 1] == ' ')
        pos--;
    while (pos > 0 && buf.data[pos - 1] != ' ')
        pos--;
    return pos;
}

size_t word_right(size_t pos) {
    while (pos < buf.length && buf.data[pos] == ' ')
        pos++;
    while (pos < buf.length && buf.data[pos] != ' ')
        pos++;
    return pos;
}

// --- input ---

// Returns false at end of input or on a read error.
bool read_byte(int fd, int *c) {
    unsigned char b;
    for (;;) {
        ssize_t r = read(fd, &b, 1);
        if (r == 1) {
            *c = b;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool input_waiting(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

// --- screen ---

void redraw(editor &e) {
    e.width = terminal_width(e.out);
    out_move(e.cursor_row, 'A');
    out_str("\r\033[J");
    out_str(e.prompt);
    out_text(buf.data, buf.length);
    screen_pos p = text_extent(e.prompt, strlen(e.prompt), {0, 0}, e.width);
    screen_pos end = measure(buf.data, buf.length, p, e.width, false);
    screen_pos cur = measure(buf.data, buf.cursor, p, e.width, false);
    if (end.col == e.width) {
        out_str("\r\n");
        end = {end.row + 1, 0};
    }
    if (cur.col == e.width)
        cur = {cur.row + 1, 0};
    // A wide character that no longer fits on the cursor's row stands at
    // the start of the next one, and so does the cursor that is on it.
    size_t next = char_right(buf.cursor);
    if (next > buf.cursor &&
        measure(buf.data + buf.cursor, next - buf.cursor, cur, e.width, false).row > cur.row)
        cur = {cur.row + 1, 0};
    out_move(end.row - cur.row, 'A');
    out_str("\r");
    out_move(cur.col, 'C');
    e.cursor_row = cur.row;
    e.end_row = end.row;
    out_flush(e.out);
}

int display_width(const char *s) {
    return measure(s, strlen(s), {0, 0}, INT_MAX, false).col;
}

// The last path component of a candidate; a directory keeps its "/".
const char *display_name(const char *text) {
    size_t n = strlen(text);
    const char *slash = strrchr(text, '/');
    if (!slash)
        return text;
    if (slash[1])
        return slash + 1;
    for (const char *p = text + n - 1; p > text; p--)
        if (p[-1] == '/')
            return p;
    return text;
}

void list_candidates(editor &e, char **list, int n) {
    int colw = 0;
    for (int i = 0; i < n; i++) {
        int w = display_width(list[i]);
        if (w > colw)
            colw = w;
    }
    colw += 2;
    int cols = terminal_width(e.out) / colw;
    if (cols < 1)
        cols = 1;
    out_move(e.end_row - e.cursor_row, 'B');
    out_str("\r\n");
    e.cursor_row = 0;
    e.end_row = 0;
    int shown = n < list_max ? n : list_max;
    for (int k = 1; k <= shown; k++) {
        const char *name = display_name(list[k - 1]);
        out_text(name, strlen(name));
        if (k % cols == 0 || k == n) {
            out_str("\r\n");
            continue;
        }
        for (int pad = colw - display_width(name); pad > 0; pad--)
            out_append(" ", 1);
    }
    if (n > list_max)
        out_str("...\r\n");
}

// --- keys ---

void bell_now(editor &e) {
    out_append("\a", 1);
    out_flush(e.out);
}

void complete(editor &e) {
    if (!sh.complete_hook) {
        bell_now(e);
        return;
    }
    int start = 0;
    char **list = sh.complete_hook(buf.data, static_cast<int>(buf.cursor), &start);
    if (!list) {
        bell_now(e);
        return;
    }
    int n = 0;
    while (list[n])
        n++;
    size_t p = strlen(list[0]);
    for (int i = 1; i < n; i++) {
        size_t j = 0;
        while (j < p && list[i][j] == list[0][j])
            j++;
        p = j;
    }
    while (p > 0 && is_continuation(list[0][p]))
        p--;
    if (start < 0 || static_cast<size_t>(start) > buf.cursor)
        start = static_cast<int>(buf.cursor);
    size_t typed = buf.cursor - static_cast<size_t>(start);
    if (typed < p || n == 1) {
        size_t take = n == 1 ? strlen(list[0]) : p;
        buf_delete(static_cast<size_t>(start), buf.cursor);
        buf_insert(buf.cursor, list[0], take);
        if (n == 1 && p != 0 && list[0][take - 1] != '/')
            buf_insert(buf.cursor, " ", 1);
        e.tab_flag = false;
    } else if (!e.tab_flag) {
        out_append("\a", 1);
        e.tab_flag = true;
    } else {
        list_candidates(e, list, n);
    }
    free_candidates(list);
}

void history_move(editor &e, int delta) {
    int count = history_count();
    int next = e.hist_index + delta;
    if (next < 0 || next > count)
        return;
    if (e.hist_index == count) {
        free(e.saved_line);
        e.saved_line = strndup(buf.data, buf.length);
    }
    if (next == count)
        buf_set(e.saved_line ? e.saved_line : "");
    else
        buf_set(history_entry(next));
    e.hist_index = next;
}

step reverse_search(editor &e) {
    char query[search_query_max + 1] = "";
    size_t qlen = 0;
    int start = history_count();
    char *saved = strndup(buf.data, buf.length);
    size_t saved_cursor = buf.cursor;
    const char *saved_prompt = e.prompt;
    char prompt[search_prompt_size];
    for (;;) {
        bool failed = false;
        int found = -1;
        if (qlen) {
            for (int i = start - 1; i >= 0; i--) {
                const char *h = history_entry(i);
                const char *m = static_cast<const char *>(memmem(h, strlen(h), query, qlen));
                if (m) {
                    found = i;
                    buf_set(h);
                    buf.cursor = static_cast<size_t>(m - h);
                    break;
                }
            }
            failed = found < 0;
        }
        query[qlen] = '\0';
        snprintf(prompt, sizeof prompt, "(%ssearch)`%s': ", failed ? "failed " : "", query);
        e.prompt = prompt;
        redraw(e);
        int c;
        bool got = read_byte(e.in, &c);
        if (!got || c == 0x03 || c == 0x07) {
            buf_set(saved ? saved : "");
            buf.cursor = saved_cursor <= buf.length ? saved_cursor : buf.length;
            break;
        }
        if (c == 0x12) {
            if (found >= 0)
                start = found;
            continue;
        }
        if (c == 0x08 || c == 0x7f) {
            if (qlen) {
                do
                    qlen--;
                while (qlen > 0 && is_continuation(query[qlen]));
            }
            start = history_count();
            continue;
        }
        if (c >= 0x20) {
            if (qlen < search_query_max)
                query[qlen++] = static_cast<char>(c);
            start = history_count();
            continue;
        }
        e.prompt = saved_prompt;
        free(saved);
        if (c == '\r' || c == '\n')
            return step::accept;
        e.pending = c;
        return step::go_on;
    }
    e.prompt = saved_prompt;
    free(saved);
    return step::go_on;
}

void escape_sequence(editor &e) {
    if (!input_waiting(e.in, escape_wait_ms))
        return;
    int c;
    if (!read_byte(e.in, &c))
        return;
    switch (c) {
    case 'b':
        buf.cursor = word_left(buf.cursor);
        return;
    case 'f':
        buf.cursor = word_right(buf.cursor);
        return;
    case 'd':
        buf_delete(buf.cursor, word_right(buf.cursor));
        return;
    case 0x7f:
        buf_delete(word_left(buf.cursor), buf.cursor);
        return;
    case '[':
    case 'O':
        break;
    default:
        return;
    }
    int first = 0, modifier = 0;
    bool in_modifier = false;
    bool foreign = false;
    int final_byte;
    for (;;) {
        if (!read_byte(e.in, &c))
            return;
        if (c >= '0' && c <= '9') {
            int &n = in_modifier ? modifier : first;
            if (n < escape_number_max)
                n = n * 10 + (c - '0');
            continue;
        }
        if (c == ';') {
            in_modifier = true;
            modifier = 0;
            continue;
        }
        // The other parameter bytes ("<", "?", ":" ...) and the intermediate
        // ones belong to sequences that no key sends (mouse reports, replies
        // to a program's queries): they run to their final byte, and none of
        // them is taken as text or as a key.
        if ((c >= 0x20 && c <= 0x2f) || (c >= 0x3a && c <= 0x3f)) {
            foreign = true;
            continue;
        }
        final_byte = c;
        break;
    }
    if (foreign)
        return;
    bool by_word = modifier == 3 || modifier == 5;
    switch (final_byte) {
    case 'A':
        history_move(e, -1);
        break;
    case 'B':
        history_move(e, 1);
        break;
    case 'C':
        buf.cursor = by_word ? word_right(buf.cursor) : char_right(buf.cursor);
        break;
    case 'D':
        buf.cursor = by_word ? word_left(buf.cursor) : char_left(buf.cursor);
        break;
    case 'H':
        buf.cursor = 0;
        break;
    case 'F':
        buf.cursor = buf.length;
        break;
    case '~':
        if (first == 1 || first == 7)
            buf.cursor = 0;
        else if (first == 4 || first == 8)
            buf.cursor = buf.length;
        else if (first == 3)
            buf_delete(buf.cursor, char_right(buf.cursor));
        break;
    default:
        break;
    }
}

void insert_char(editor &e, int lead) {
    char seq[4];
    seq[0] = static_cast<char>(lead);
    size_t want = utf8_length(static_cast<unsigned>(lead));
    size_t n = 1;
    int c;
    while (n < want && read_byte(e.in, &c))
        seq[n++] = static_cast<char>(c);
    buf_insert(buf.cursor, seq, n);
}

using key_handler = step (*)(editor &);

// What the cursor motion and deletion keys do, after which editing goes on.
step move_to(size_t pos) {
    buf.cursor = pos;
    return step::go_on;
}
step delete_range(size_t from, size_t to) {
    buf_delete(from, to);
    return step::go_on;
}

step key_ignore(editor &) {
    return step::go_on;
}
step key_enter(editor &) {
    return step::accept;
}
step key_home(editor &) {
    return move_to(0);
}
step key_back(editor &) {
    return move_to(char_left(buf.cursor));
}
step key_cancel(editor &) {
    return step::cancel;
}
step key_eof_or_delete(editor &) {
    if (!buf.length)
        return step::end;
    return delete_range(buf.cursor, char_right(buf.cursor));
}
step key_end(editor &) {
    return move_to(buf.length);
}
step key_forward(editor &) {
    return move_to(char_right(buf.cursor));
}
step key_backspace(editor &) {
    return delete_range(char_left(buf.cursor), buf.cursor);
}
step key_tab(editor &e) {
    complete(e);
    return step::go_on;
}
step key_kill_end(editor &) {
    return delete_range(buf.cursor, buf.length);
}
step key_clear(editor &e) {
    out_str("\033[H\033[2J");
    e.cursor_row = 0;
    return step::go_on;
}
step key_next(editor &e) {
    history_move(e, 1);
    return step::go_on;
}
step key_previous(editor &e) {
    history_move(e, -1);
    return step::go_on;
}
step key_search(editor &e) {
    return reverse_search(e);
}
step key_kill_start(editor &) {
    return delete_range(0, buf.cursor);
}
step key_kill_word(editor &) {
    return delete_range(word_left(buf.cursor), buf.cursor);
}
step key_escape(editor &e) {
    escape_sequence(e);
    return step::go_on;
}

// What each control byte does; bytes from 0x20 up are text, DEL is
// Backspace.
constexpr std::array<key_handler, 32> control_keys = {
    key_ignore,        // NUL
    key_home,          // Ctrl-A
    key_back,          // Ctrl-B
    key_cancel,        // Ctrl-C
    key_eof_or_delete, // Ctrl-D
    key_end,           // Ctrl-E
    key_forward,       // Ctrl-F
    key_ignore,        // Ctrl-G
    key_backspace,     // Ctrl-H
    key_tab,           // Tab
    key_enter,         // Ctrl-J
    key_kill_end,      // Ctrl-K
    key_clear,         // Ctrl-L
    key_enter,         // Ctrl-M
    key_next,          // Ctrl-N
    key_ignore,        // Ctrl-O
    key_previous,      // Ctrl-P
    key_ignore,        // Ctrl-Q
    key_search,        // Ctrl-R
    key_ignore,        // Ctrl-S
    key_ignore,        // Ctrl-T
    key_kill_start,    // Ctrl-U
    key_ignore,        // Ctrl-V
    key_kill_word,     // Ctrl-W
    key_ignore,        // Ctrl-X
    key_ignore,        // Ctrl-Y
    key_ignore,        // Ctrl-Z
    key_escape,        // ESC
    key_ignore,        // 0x1C
    key_ignore,        // 0x1D
    key_ignore,        // 0x1E
    key_ignore,        // 0x1F
};

step dispatch(editor &e, int c) {
    if (c != 0x09)
        e.tab_flag = false;
    if (c < 0x20)
        return control_keys[static_cast<size_t>(c)](e);
    if (c == 0x7f)
        return key_backspace(e);
    insert_char(e, c);
    return step::go_on;
}

// --- terminal modes ---

// The modes to restore, for the exits that cannot come back through
// edit_line: signals that end the shell while it waits for a key, and the
// out-of-memory exit.
termios editing_saved_modes;
volatile sig_atomic_t editing_active;

// Signals whose default action ends the process and which may arrive
// while the editor waits for a key: sent by another program, or the
// shell's own faults. The real-time signals follow these.
constexpr std::array<int, 20> fatal_signals = {
    SIGHUP,    SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGPROF, SIGIO,
    SIGVTALRM, SIGPWR,  SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,  SIGSTKFLT};
// One slot per signal number, as in the trap table.
std::array<struct sigaction, trap_slots> old_actions;
std::array<bool, trap_slots> replaced;

void restore_and_die(int sig) {
    editor_restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void arm_signal(int sig) {
    replaced[static_cast<size_t>(sig)] = false;
    struct sigaction &old = old_actions[static_cast<size_t>(sig)];
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction sa {};
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    replaced[static_cast<size_t>(sig)] = sigaction(sig, &sa, nullptr) == 0;
}

void arm_signals() {
    for (int sig : fatal_signals)
        arm_signal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < trap_slots; sig++)
        arm_signal(sig);
}

void disarm_signals() {
    for (int sig = 1; sig < trap_slots; sig++)
        if (replaced[static_cast<size_t>(sig)]) {
            sigaction(sig, &old_actions[static_cast<size_t>(sig)], nullptr);
            replaced[static_cast<size_t>(sig)] = false;
        }
}

bool result_lost;

} // namespace

int char_width(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x300 && cp <= 0x36F) || cp == 0xE31 ||
        (cp >= 0xE34 && cp <= 0xE3A) || (cp >= 0xE47 && cp <= 0xE4E) ||
        (cp >= 0x200B && cp <= 0x200F) || (cp >= 0xFE00 && cp <= 0xFE0F))
        return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0xFE30 && cp <= 0xFE6F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
        (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
        (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

screen_pos text_extent(const char *text, size_t length, screen_pos pos, int width) {
    return measure(text, length, pos, width, true);
}

namespace {

screen_pos measure(const char *text, size_t length, screen_pos pos, int width, bool commands) {
    auto *t = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        // Plain ASCII, the common case, is one column a byte.
        if (is_printable_ascii(t[i])) {
            if (pos.col + 1 > width) {
                pos.row++;
                pos.col = 0;
            }
            pos.col++;
            i++;
            continue;
        }
        text_char ch = next_char(t + i, length - i, commands);
        i += ch.length;
        if (pos.col + ch.width > width) {
            pos.row++;
            pos.col = 0;
        }
        pos.col += ch.width;
    }
    return pos;
}

} // namespace

char *edit_line_io(const char *prompt, int in, int out_fd) {
    sh.line_cancelled = 0;
    result_lost = false;
    if (!buf.data && !buf_reserve(0))
        return nullptr;
    buf.length = 0;
    buf.cursor = 0;
    buf.data[0] = '\0';
    out.length = 0;
    editor e{};
    e.in = in;
    e.out = out_fd;
    e.prompt = prompt;
    e.hist_index = history_count();
    e.pending = -1;
    step s = step::go_on;
    while (s == step::go_on) {
        int c;
        if (e.pending >= 0) {
            c = e.pending;
            e.pending = -1;
        } else {
            if (!input_waiting(in, 0))
                redraw(e);
            if (!read_byte(in, &c)) {
                s = buf.length ? step::accept : step::end;
                break;
            }
        }
        s = dispatch(e, c);
    }
    if (s == step::cancel) {
        buf.cursor = buf.length;
        redraw(e);
        out_str("^C");
        sh.line_cancelled = 1;
        buf.length = 0;
        buf.cursor = 0;
        buf.data[0] = '\0';
    } else {
        buf.cursor = buf.length;
        redraw(e);
    }
    out_str("\r\n");
    out_flush(out_fd);
    free(e.saved_line);
    if (s == step::end)
        return nullptr;
    char *line = strndup(buf.data, buf.length);
    if (!line)
        result_lost = true;
    return line;
}

char *edit_line(const char *prompt) {
    termios modes;
    if (tcgetattr(0, &modes) != 0)
        return nullptr;
    termios raw = modes;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | ISTRIP | INPCK | BRKINT);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    editing_saved_modes = modes;
    editing_active = 1;
    arm_signals();
    tcsetattr(0, TCSADRAIN, &raw);
    char *line = edit_line_io(prompt, 0, 1);
    tcsetattr(0, TCSADRAIN, &modes);
    editing_active = 0;
    disarm_signals();
    // An interrupt that came while the user was typing (sent with kill, or
    // a Ctrl-C typed just before raw mode began) was passed over by the
    // repeated read; left set, it would stop the command just typed before
    // it runs.
    sh.interrupted = 0;
    if (result_lost)
        out_of_memory();
    return line;
}

void editor_restore_terminal() {
    if (editing_active)
        tcsetattr(0, TCSANOW, &editing_saved_modes);
}
