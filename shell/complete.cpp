// Candidates for Tab completion: command names in command position, file
// names elsewhere.
#include "builtins.h"
#include "history.h"
#include "shell.h"
#include "vars.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

bool is_word_break(char c) {
    return c == ' ' || c == '\t' || c == '|' || c == '&' || c == ';' || c == '<' || c == '>' ||
           c == '(';
}

// Whether the character at I follows an odd number of backslashes.
bool escaped(const char *line, int i) {
    int n = 0;
    while (i - n > 0 && line[i - n - 1] == '\\')
        n++;
    return n % 2 == 1;
}

bool is_command_break(char c) {
    return c == '|' || c == '&' || c == ';' || c == '(';
}

// Characters that a file name in a completed word carries behind a
// backslash, so that the word stays one word with the same text.
bool needs_escape(char c) {
    return strchr(" \t'\"\\$`&|;<>()*?[#!", c) != nullptr && c != '\0';
}

struct candidates {
    char **list = nullptr;
    int count = 0;
    bool failed = false;

    void add(const char *text) {
        if (!failed && !add_candidate(&list, &count, text))
            failed = true;
    }
};

bool has_prefix(const char *name, const char *prefix, size_t n) {
    return strncmp(name, prefix, n) == 0;
}

void add_names(candidates *c, const nv_entry *list, const char *word, size_t n) {
    for (const nv_entry *e = list; e; e = e->next)
        if (has_prefix(e->name, word, n))
            c->add(e->name);
}

void scan_path_dir(candidates *c, const char *dir, const char *word, size_t n) {
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (c->count < complete_max && !c->failed) {
        dirent *e = readdir(d);
        if (!e)
            break;
        // A name with a newline would end the command line where it is
        // put; no such program can be run by a name typed plainly anyway.
        if (e->d_name[0] != '.' && has_prefix(e->d_name, word, n) && !strchr(e->d_name, '\n'))
            c->add(e->d_name);
    }
    closedir(d);
}

void command_names(candidates *c, const char *word) {
    size_t n = strlen(word);
    for (const builtin *b = builtin_table; b->name[0]; b++)
        if (has_prefix(b->name, word, n))
            c->add(b->name);
    add_names(c, func_list, word, n);
    add_names(c, alias_list, word, n);
    if (!n)
        return;
    const char *path = get_var("PATH");
    if (!path)
        path = default_path;
    strbuf dir{};
    for (const char *p = path;;) {
        const char *colon = strchr(p, ':');
        size_t len = colon ? static_cast<size_t>(colon - p) : strlen(p);
        dir.length = 0;
        if (len)
            strbuf_append(&dir, p, len);
        else
            strbuf_append(&dir, ".", 1);
        if (c->count >= complete_max)
            break;
        scan_path_dir(c, dir.data, word, n);
        if (!colon)
            break;
        p = colon + 1;
    }
    strbuf_free(&dir);
}

// TYPED_DIR is the directory part of the word as it was typed (escapes
// and all), DIR_PART the same without escapes.
void file_names(candidates *c, const char *typed_dir, const char *dir_part, const char *prefix,
                bool dirs_only) {
    strbuf dir{};
    const char *home = get_var("HOME");
    if (strncmp(dir_part, "~/", 2) == 0 && home) {
        strbuf_append(&dir, home);
        strbuf_append(&dir, dir_part + 1);
    } else if (!dir_part[0]) {
        strbuf_append(&dir, ".", 1);
    } else {
        strbuf_append(&dir, dir_part);
    }
    DIR *d = opendir(dir.data);
    if (!d) {
        strbuf_free(&dir);
        return;
    }
    size_t n = strlen(prefix);
    bool hidden = prefix[0] == '.';
    size_t dir_len = dir.length;
    strbuf text{};
    while (c->count < complete_max && !c->failed) {
        dirent *e = readdir(d);
        if (!e)
            break;
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if ((name[0] == '.' && !hidden) || !has_prefix(name, prefix, n))
            continue;
        dir.length = dir_len;
        if (dir_len && dir.data[dir_len - 1] != '/')
            strbuf_addc(&dir, '/');
        strbuf_append(&dir, name);
        struct stat st;
        bool is_dir = stat(dir.data, &st) == 0 && S_ISDIR(st.st_mode);
        if (dirs_only && !is_dir)
            continue;
        text.length = 0;
        strbuf_append(&text, typed_dir);
        for (const char *p = name; *p; p++) {
            // A backslash before a newline would join the lines; in single
            // quotes the newline stays part of the name instead of ending
            // the command there and starting another one with the rest.
            if (*p == '\n') {
                strbuf_append(&text, "'\n'");
                continue;
            }
            if (needs_escape(*p))
                strbuf_addc(&text, '\\');
            strbuf_addc(&text, *p);
        }
        if (is_dir)
            strbuf_addc(&text, '/');
        c->add(text.data);
    }
    closedir(d);
    strbuf_free(&dir);
    strbuf_free(&text);
}

int compare_texts(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

} // namespace

bool add_candidate(char ***list, int *count, const char *text) {
    char **l = *list;
    for (int i = 0; i < *count; i++)
        if (strcmp(l[i], text) == 0)
            return true;
    // The array grows by doubling and always keeps room for its end mark.
    int n = *count;
    bool full = n == 0 || ((n + 1) & n) == 0;
    if (full) {
        size_t cap = static_cast<size_t>(n ? (n + 1) * 2 : 8);
        auto **grown = static_cast<char **>(realloc(l, sizeof(char *) * cap));
        if (!grown) {
            free_candidates(l);
            *list = nullptr;
            *count = 0;
            return false;
        }
        l = grown;
        *list = l;
    }
    char *copy = strdup(text);
    if (!copy) {
        free_candidates(l);
        *list = nullptr;
        *count = 0;
        return false;
    }
    l[n] = copy;
    l[n + 1] = nullptr;
    *count = n + 1;
    return true;
}

void free_candidates(char **list) {
    if (!list)
        return;
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
}

char **complete_word(const char *line, int cursor, int *start) {
    // A break character behind a backslash belongs to the word, as in the
    // file names completed here, so that such a name can be completed again.
    int ws = cursor;
    while (ws > 0 && (!is_word_break(line[ws - 1]) || escaped(line, ws - 1)))
        ws--;
    *start = ws;
    int k = ws;
    while (k > 0 && (line[k - 1] == ' ' || line[k - 1] == '\t'))
        k--;
    bool command_position = k == 0 || is_command_break(line[k - 1]);
    bool dirs_only = false;
    if (!command_position) {
        int cs = ws;
        while (cs > 0 && !is_command_break(line[cs - 1]))
            cs--;
        while (line[cs] == ' ')
            cs++;
        dirs_only = cs + 3 <= ws && strncmp(line + cs, "cd ", 3) == 0;
    }
    // The word without its backslashes, and where its directory part ends
    // in the typed text and in the plain one.
    strbuf word{};
    int typed_slash = -1;
    size_t plain_slash = 0;
    for (int i = ws; i < cursor; i++) {
        char ch = line[i];
        if (ch == '\\' && i + 1 < cursor)
            ch = line[++i];
        strbuf_addc(&word, ch);
        if (ch == '/') {
            typed_slash = i;
            plain_slash = word.length;
        }
    }
    const char *w = word.data ? word.data : "";
    bool any_slash = typed_slash >= 0;
    candidates c;
    if (command_position && !any_slash) {
        command_names(&c, w);
    } else {
        strbuf typed_dir{}, dir_part{};
        strbuf_append(&typed_dir, "", 0);
        strbuf_append(&dir_part, "", 0);
        if (any_slash) {
            strbuf_append(&typed_dir, line + ws, static_cast<size_t>(typed_slash + 1 - ws));
            strbuf_append(&dir_part, w, plain_slash);
        }
        file_names(&c, typed_dir.data, dir_part.data, w + plain_slash, dirs_only);
        strbuf_free(&typed_dir);
        strbuf_free(&dir_part);
    }
    strbuf_free(&word);
    if (c.failed || !c.count) {
        free_candidates(c.list);
        return nullptr;
    }
    if (c.count > 1)
        qsort(c.list, static_cast<size_t>(c.count), sizeof(char *), compare_texts);
    return c.list;
}
