// The history list and its file, and the `history` builtin.
#include "history.h"
#include "builtin_misc.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The entries live in a ring: once the list is full, the slot of the oldest
// entry takes the newest, so that adding never moves the others. Entry i
// is slot (head + i) % history_max.
char **ring;
int ring_capacity;
int ring_head;
int ring_count;
char *history_file;

constexpr size_t load_chunk = 65536;

char *&slot(int i) {
    return ring[(ring_head + i) % history_max];
}

void empty_list() {
    for (int i = 0; i < ring_count; i++)
        free(slot(i));
    free(ring);
    ring = nullptr;
    ring_capacity = 0;
    ring_head = 0;
    ring_count = 0;
}

bool write_entries(int fd) {
    strbuf text{};
    for (int i = 0; i < ring_count; i++) {
        strbuf_append(&text, slot(i));
        strbuf_addc(&text, '\n');
    }
    bool ok = !text.length || write_all(fd, text.data, text.length);
    strbuf_free(&text);
    return ok;
}

// The shortened file replaces the old one only once it is completely
// written, so that a full disk cannot cost the history. Where no file can
// be made beside it, the file is rewritten in place.
void rewrite_file(const char *path) {
    size_t n = strlen(path) + 32;
    char *tmp = static_cast<char *>(xmalloc(n));
    snprintf(tmp, n, "%s.tmp%d", path, static_cast<int>(getpid()));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool ok = write_entries(fd);
        ok = close(fd) == 0 && ok;
        if (!ok || rename(tmp, path) != 0)
            unlink(tmp);
        free(tmp);
        return;
    }
    free(tmp);
    fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return;
    write_entries(fd);
    close(fd);
}

// A NUL byte in a line of the file becomes a space, as in every other text
// the shell reads.
void nuls_to_spaces(char *text, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (text[i] == '\0')
            text[i] = ' ';
}

// Lines of the file are handed over as they end.
struct line_reader {
    strbuf line{};
    long lines = 0;

    void take(const char *p, size_t n) {
        size_t from = line.length;
        strbuf_append(&line, p, n);
        nuls_to_spaces(line.data + from, n);
    }
    void end_line() {
        if (line.length) {
            history_push(line.data);
            lines++;
        }
        line.length = 0;
        if (line.data)
            line.data[0] = '\0';
    }
};

// Only the newest entries of a long file can stay in the list, and a line
// is left out exactly when it repeats the line before it, so the lines that
// matter are found from the end of the file backwards; the others are only
// counted. Returns the number of non-empty lines.
long load_mapped(const char *text, size_t size) {
    struct line {
        const char *start;
        size_t length;
    };
    line *kept = static_cast<line *>(xmalloc(sizeof(line) * history_max));
    int nkept = 0;
    long lines = 0;
    const char *end = text + size;
    while (end > text) {
        const char *stop = end;
        // A final line without its newline counts like the others.
        if (end[-1] == '\n')
            stop = end - 1;
        const char *begin =
            static_cast<const char *>(memrchr(text, '\n', static_cast<size_t>(stop - text)));
        begin = begin ? begin + 1 : text;
        size_t n = static_cast<size_t>(stop - begin);
        end = begin;
        if (!n)
            continue;
        lines++;
        if (nkept == history_max)
            continue;
        if (nkept && kept[nkept - 1].length == n && memcmp(kept[nkept - 1].start, begin, n) == 0)
            continue;
        kept[nkept++] = line{begin, n};
    }
    strbuf entry{};
    for (int i = nkept - 1; i >= 0; i--) {
        entry.length = 0;
        strbuf_append(&entry, kept[i].start, kept[i].length);
        nuls_to_spaces(entry.data, entry.length);
        history_push(entry.data);
    }
    strbuf_free(&entry);
    free(kept);
    return lines;
}

} // namespace

bool history_push(const char *text) {
    if (ring_count && strcmp(slot(ring_count - 1), text) == 0)
        return false;
    char *copy = strdup(text);
    if (!copy) {
        empty_list();
        return true;
    }
    if (ring_count == history_max) {
        free(ring[ring_head]);
        ring[ring_head] = copy;
        ring_head = (ring_head + 1) % history_max;
        return true;
    }
    if (ring_count == ring_capacity) {
        int cap = ring_capacity ? ring_capacity * 2 : 64;
        if (cap > history_max)
            cap = history_max;
        auto *grown =
            static_cast<char **>(realloc(ring, sizeof(char *) * static_cast<size_t>(cap)));
        if (!grown) {
            free(copy);
            empty_list();
            return true;
        }
        ring = grown;
        ring_capacity = cap;
    }
    ring[ring_count++] = copy;
    return true;
}

int history_count() {
    return ring_count;
}

const char *history_entry(int i) {
    if (i < 0 || i >= ring_count)
        return nullptr;
    return slot(i);
}

void history_clear() {
    empty_list();
    free(history_file);
    history_file = nullptr;
}

void history_add(const char *text) {
    if (!text[0] || text[0] == ' ')
        return;
    if (!history_push(text) || !history_file || strchr(text, '\n'))
        return;
    int fd = open(history_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // The entry and its newline go in one write, so that the lines of two
    // shells appending to the same file do not run into each other.
    strbuf line{};
    strbuf_append(&line, text);
    strbuf_addc(&line, '\n');
    write_all(fd, line.data, line.length);
    strbuf_free(&line);
    close(fd);
}

void history_load(const char *path) {
    free(history_file);
    history_file = xstrdup(path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        size_t size = static_cast<size_t>(st.st_size);
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            long lines = load_mapped(static_cast<const char *>(map), size);
            munmap(map, size);
            close(fd);
            if (lines > history_file_max)
                rewrite_file(path);
            return;
        }
    }
    line_reader reader;
    char *chunk = static_cast<char *>(xmalloc(load_chunk));
    for (;;) {
        ssize_t r = read(fd, chunk, load_chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        const char *p = chunk;
        const char *end = chunk + r;
        while (p < end) {
            const char *nl =
                static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                reader.take(p, static_cast<size_t>(end - p));
                break;
            }
            reader.take(p, static_cast<size_t>(nl - p));
            reader.end_line();
            p = nl + 1;
        }
    }
    reader.end_line();
    free(chunk);
    strbuf_free(&reader.line);
    close(fd);
    if (reader.lines > history_file_max)
        rewrite_file(path);
}

int builtin_history(int, char **) {
    for (int i = 0; i < ring_count; i++)
        printf("%5d  %s\n", i + 1, slot(i));
    return 0;
}
