// Shell state, temporary storage and the shared small utilities.
#include "editor.h"
#include "shell.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

shell_state sh;
int sh_errors_silenced;

// Temporary storage is a chain of chunks used as a bump arena. A mark is a
// chunk and a fill level, so releasing to a mark frees every chunk that was
// started after it and rewinds the chunk it points into. One released chunk
// is kept for reuse so that a loop does not call malloc on every iteration.
struct temp_chunk {
    temp_chunk *prev;
    size_t size;
    size_t used;
    alignas(16) unsigned char data[];
};

namespace {

constexpr size_t temp_chunk_size = 64 * 1024 - sizeof(temp_chunk);
constexpr size_t temp_align = 16;

temp_chunk *temp_head;
temp_chunk *temp_spare;

temp_chunk *new_chunk(size_t need) {
    size_t size = need > temp_chunk_size ? need : temp_chunk_size;
    temp_chunk *c;
    if (size == temp_chunk_size && temp_spare) {
        c = temp_spare;
        temp_spare = nullptr;
    } else {
        c = static_cast<temp_chunk *>(xmalloc(sizeof(temp_chunk) + size));
    }
    c->size = size;
    c->used = 0;
    c->prev = temp_head;
    temp_head = c;
    return c;
}

void free_chunk(temp_chunk *c) {
    if (c->size == temp_chunk_size && !temp_spare) {
        temp_spare = c;
        return;
    }
    free(c);
}

} // namespace

void *temp_alloc(size_t n) {
    size_t need = (n + temp_align - 1) & ~(temp_align - 1);
    if (need < n)
        out_of_memory();
    if (need == 0)
        need = temp_align;
    temp_chunk *c = temp_head;
    if (!c || c->size - c->used < need)
        c = new_chunk(need);
    void *p = c->data + c->used;
    c->used += need;
    memset(p, 0, n);
    return p;
}

temp_pos temp_mark() {
    return temp_pos{temp_head, temp_head ? temp_head->used : 0};
}

void temp_release(temp_pos mark) {
    while (temp_head && temp_head != mark.chunk) {
        temp_chunk *prev = temp_head->prev;
        free_chunk(temp_head);
        temp_head = prev;
    }
    if (temp_head)
        temp_head->used = mark.used;
}

char *temp_strndup(const char *s, size_t n) {
    char *p = static_cast<char *>(temp_alloc(n + 1));
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

char *temp_strdup(const char *s) {
    return temp_strndup(s, strlen(s));
}

void out_of_memory() {
    static const char msg[] = "kavrin-sh: out of memory\n";
    editor_restore_terminal();
    (void)!write(2, msg, sizeof msg - 1);
    _exit(2);
}

void *xmalloc(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p)
        out_of_memory();
    return p;
}

void *xrealloc(void *p, size_t n) {
    void *q = realloc(p, n ? n : 1);
    if (!q)
        out_of_memory();
    return q;
}

char *xstrdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(xmalloc(n));
    memcpy(p, s, n);
    return p;
}

void strbuf_append(strbuf *sb, const char *s, size_t n) {
    if (sb->length + n + 1 > sb->capacity) {
        size_t cap = 2 * (sb->length + n + 1);
        sb->data = static_cast<char *>(xrealloc(sb->data, cap));
        sb->capacity = cap;
    }
    if (n)
        memcpy(sb->data + sb->length, s, n);
    sb->length += n;
    sb->data[sb->length] = '\0';
}

char *strbuf_finish(strbuf *sb) {
    char *out = sb->data ? temp_strndup(sb->data, sb->length) : temp_strdup("");
    strbuf_free(sb);
    return out;
}

void strbuf_free(strbuf *sb) {
    free(sb->data);
    *sb = strbuf{};
}

void word_list_add(word_list *wl, char *s) {
    if (wl->count + 1 >= wl->capacity) {
        int cap = wl->capacity ? wl->capacity * 2 : 8;
        char **items = static_cast<char **>(temp_alloc(sizeof(char *) * static_cast<size_t>(cap)));
        if (wl->count)
            memcpy(items, wl->items, sizeof(char *) * static_cast<size_t>(wl->count));
        wl->items = items;
        wl->capacity = cap;
    }
    wl->items[wl->count++] = s;
    wl->items[wl->count] = nullptr;
}

// Longer diagnostics are cut to this size.
constexpr size_t error_message_max = 4096;

void shell_error(const char *fmt, ...) {
    // One write per message keeps diagnostics of concurrent children whole.
    char buf[error_message_max];
    static const char prefix[] = "kavrin-sh: ";
    size_t n = sizeof prefix - 1;
    memcpy(buf, prefix, n);
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    if (r > 0)
        n += static_cast<size_t>(r) < sizeof buf - n - 1 ? static_cast<size_t>(r)
                                                         : sizeof buf - n - 2;
    buf[n++] = '\n';
    if (sh_errors_silenced)
        return;
    fflush(stdout);
    (void)!write(2, buf, n);
}

bool write_all(int fd, const char *s, size_t n) {
    while (n) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

namespace {

const char *stack_base;
size_t stack_budget;

} // namespace

void stack_guard_init(const void *base) {
    // The limits on nesting keep each kind of recursion far from the end of
    // the stack; this guard catches their combinations (texts run by eval
    // inside deep compound commands, and so on). A quarter of the stack, at
    // least 256 KiB, stays free for the work of one more level.
    constexpr size_t largest = size_t{1} << 30;
    constexpr size_t min_reserve = 256 * 1024;
    struct rlimit rl;
    size_t limit = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > largest ? largest : rl.rlim_cur;
    size_t reserve = limit / 4 > min_reserve ? limit / 4 : min_reserve;
    if (limit <= reserve)
        return;
    stack_base = static_cast<const char *>(base);
    stack_budget = limit - reserve;
}

bool stack_exhausted() {
    if (!stack_base)
        return false;
    char here;
    const char *p = &here;
    return p<stack_base &&static_cast<size_t>(stack_base - p)> stack_budget;
}

int shell_interrupted() {
    return sh.interrupted;
}

const char *host_name() {
    if (sh.host_name[0])
        return sh.host_name;
    struct utsname u;
    if (uname(&u) == 0 && u.nodename[0] && strcmp(u.nodename, "(none)") != 0)
        snprintf(sh.host_name, sizeof sh.host_name, "%.64s", u.nodename);
    else
        snprintf(sh.host_name, sizeof sh.host_name, "kavrin");
    char *dot = strchr(sh.host_name, '.');
    if (dot)
        *dot = '\0';
    return sh.host_name;
}

// The system reports a working directory of any length when given room for
// it, so the buffer grows until the path fits; a path beyond the largest size
// is reported as the system's range error.
constexpr size_t cwd_initial_size = 4096;
constexpr size_t cwd_max_size = size_t{1} << 20;

char *current_dir() {
    for (size_t size = cwd_initial_size;; size *= 2) {
        auto *buf = static_cast<char *>(xmalloc(size));
        if (getcwd(buf, size)) {
            char *dir = temp_strdup(buf);
            free(buf);
            return dir;
        }
        int err = errno;
        free(buf);
        if (err != ERANGE || size >= cwd_max_size) {
            errno = err;
            return nullptr;
        }
    }
}

// The working directory shown in the prompt is read into a buffer of this
// size; with the "~" form it is written into the larger one.
constexpr size_t prompt_cwd_size = 4000;
constexpr size_t prompt_cwd_out_size = 4096;

const char *prompt_cwd(int basename_only) {
    static char cwd[prompt_cwd_size];
    static char out[prompt_cwd_out_size];
    const char *dir = getcwd(cwd, sizeof cwd) ? cwd : "?";
    const char *home = get_var("HOME");
    if (home && strlen(home) >= 2) {
        size_t hl = strlen(home);
        if (strncmp(dir, home, hl) == 0 && (dir[hl] == '\0' || dir[hl] == '/')) {
            snprintf(out, sizeof out, "~%s", dir + hl);
            dir = out;
        }
    }
    if (basename_only) {
        const char *slash = strrchr(dir, '/');
        if (slash && slash[1])
            return slash + 1;
    }
    return dir;
}

namespace {

constexpr size_t line_block = 4096;

// From a regular file a line is read a block at a time. The file offset
// must still end up just after the line, where byte-by-byte reads would
// have left it, since the commands of the line may read on from there. It
// is put there lazily: sync_stdin moves it before anything else can read
// the file (a child is started, the read builtin runs, descriptor 0 is
// redirected), so a script whose lines start no program costs no system
// call per line.
struct line_cache {
    dev_t dev;
    ino_t ino;
    off_t offset; // file offset of data[0]
    size_t length;
    char data[line_block];
};

line_cache cache;
// The shell's reading position, where the descriptor's offset really is
// while they differ, and whether they are the same.
off_t stdin_logical;
off_t stdin_physical;
bool stdin_synced = true;

// Returns false when the descriptor is no regular file or cannot seek.
bool read_line_from_file(strbuf *line, bool *any) {
    off_t start;
    // Where the descriptor's offset is, when known.
    off_t physical = -1;
    if (stdin_synced || !cache.length) {
        sync_stdin();
        struct stat st;
        if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        start = lseek(0, 0, SEEK_CUR);
        if (start < 0)
            return false;
        physical = start;
        if (cache.dev != st.st_dev || cache.ino != st.st_ino)
            cache.length = 0;
        cache.dev = st.st_dev;
        cache.ino = st.st_ino;
    } else {
        // Nothing has read the file since the last line, so the offset is
        // still where this function left it.
        start = stdin_logical;
        physical = stdin_physical;
    }
    off_t consumed = 0;
    for (;;) {
        off_t at = start + consumed;
        char *block;
        ssize_t r;
        if (cache.length && at >= cache.offset &&
            at < cache.offset + static_cast<off_t>(cache.length)) {
            block = cache.data + (at - cache.offset);
            r = static_cast<ssize_t>(cache.length) - (at - cache.offset);
        } else {
            if (physical != at && lseek(0, at, SEEK_SET) < 0)
                break;
            physical = at;
            r = read(0, cache.data, sizeof cache.data);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                cache.length = 0;
                break;
            }
            physical = at + r;
            cache.offset = at;
            cache.length = static_cast<size_t>(r);
            block = cache.data;
        }
        *any = true;
        char *nl = static_cast<char *>(memchr(block, '\n', static_cast<size_t>(r)));
        size_t take = nl ? static_cast<size_t>(nl - block) : static_cast<size_t>(r);
        size_t from = line->length;
        strbuf_append(line, block, take);
        for (size_t i = from; i < line->length; i++)
            if (line->data[i] == '\0')
                line->data[i] = ' ';
        consumed += static_cast<off_t>(take);
        if (nl) {
            consumed++;
            break;
        }
    }
    stdin_logical = start + consumed;
    if (physical == stdin_logical) {
        stdin_synced = true;
    } else if (physical < 0 || !cache.length) {
        lseek(0, stdin_logical, SEEK_SET);
        stdin_synced = true;
    } else {
        stdin_physical = physical;
        stdin_synced = false;
    }
    return true;
}

} // namespace

void flush_all() {
    sync_stdin();
    fflush(nullptr);
}

void sync_stdin() {
    if (stdin_synced)
        return;
    lseek(0, stdin_logical, SEEK_SET);
    stdin_synced = true;
}

namespace {

unsigned stdin_generation = 1;

} // namespace

void stdin_source_changed() {
    stdin_generation++;
}

unsigned stdin_source() {
    return stdin_generation;
}

void stdin_replaced() {
    sync_stdin();
    cache.length = 0;
    stdin_source_changed();
}

char *plain_read_line(const char *prompt) {
    if (prompt) {
        fputs(prompt, stderr);
        fflush(stderr);
    }
    strbuf line{};
    bool from_file = false;
    if (!sh.interactive) {
        bool got = false;
        from_file = read_line_from_file(&line, &got);
        if (from_file) {
            if (!got)
                return nullptr;
            return line.data ? line.data : xstrdup("");
        }
    }
    bool any = false;
    for (;;) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) {
            if (!sh.interrupted)
                continue;
            strbuf_free(&line);
            sh.line_cancelled = 1;
            (void)!write(2, "\n", 1);
            return xstrdup("");
        }
        if (r <= 0) {
            if (!any)
                return nullptr;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        strbuf_addc(&line, c == '\0' ? ' ' : c);
    }
    if (!line.data)
        return xstrdup("");
    return line.data;
}

// Files are read in pieces of this size.
constexpr size_t read_file_chunk = 8192;

char *read_file(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    strbuf text{};
    char chunk[read_file_chunk];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        for (ssize_t i = 0; i < r; i++)
            if (chunk[i] == '\0')
                chunk[i] = ' ';
        strbuf_append(&text, chunk, static_cast<size_t>(r));
    }
    close(fd);
    if (!text.data)
        return xstrdup("");
    return text.data;
}
