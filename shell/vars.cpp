// Name-keyed stores. They are singly linked lists searched from the head;
// the variable store also keeps a small hash index so that a lookup does not
// walk the whole list, while creation order (newest first) stays the list's.
#include "vars.h"
#include "shell.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

var *var_list;
nv_entry *alias_list;
nv_entry *func_list;
local_save *local_stack;

namespace {

constexpr size_t var_index_size = 1024;

// Each slot caches the most recently found variable of its hash; a miss or
// a stale entry falls back to the list.
var *var_index[var_index_size];

size_t name_hash(const char *name) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h & (var_index_size - 1);
}

void store_value(var *v, const char *value) {
    size_t n = strlen(value) + 1;
    if (n <= v->capacity) {
        memmove(v->value, value, n);
        return;
    }
    size_t cap = n < 32 ? 32 : n;
    char *copy = static_cast<char *>(xmalloc(cap));
    memcpy(copy, value, n);
    free(v->value);
    v->value = copy;
    v->capacity = cap;
}

} // namespace

bool is_name(const char *text, size_t length) {
    if (length == 0)
        return false;
    auto c0 = static_cast<unsigned char>(text[0]);
    if (!isalpha(c0) && c0 != '_')
        return false;
    for (size_t i = 1; i < length; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '_')
            return false;
    }
    return true;
}

size_t assign_prefix_len(const char *word) {
    const char *eq = strchr(word, '=');
    if (!eq)
        return 0;
    size_t n = static_cast<size_t>(eq - word);
    return is_name(word, n) ? n : 0;
}

var *find_var(const char *name) {
    size_t h = name_hash(name);
    var *cached = var_index[h];
    if (cached && str_eq(cached->name, name))
        return cached;
    for (var *v = var_list; v; v = v->next)
        if (str_eq(v->name, name)) {
            var_index[h] = v;
            return v;
        }
    return nullptr;
}

const char *get_var(const char *name) {
    var *v = find_var(name);
    return v ? v->value : nullptr;
}

void set_var(const char *name, const char *value, int export_flag) {
    var *v = find_var(name);
    if (!v) {
        v = static_cast<var *>(xmalloc(sizeof(var)));
        v->name = xstrdup(name);
        v->value = nullptr;
        v->capacity = 0;
        v->exported = 0;
        store_value(v, "");
        v->next = var_list;
        var_list = v;
        var_index[name_hash(name)] = v;
    }
    if (value)
        store_value(v, value);
    if (export_flag == 0 || export_flag == 1)
        v->exported = export_flag;
}

void unset_var(const char *name) {
    for (var **pp = &var_list; *pp; pp = &(*pp)->next) {
        var *v = *pp;
        if (strcmp(v->name, name) != 0)
            continue;
        *pp = v->next;
        size_t h = name_hash(name);
        if (var_index[h] == v)
            var_index[h] = nullptr;
        free(v->name);
        free(v->value);
        free(v);
        return;
    }
}

nv_entry *nv_find(nv_entry *list, const char *name) {
    for (nv_entry *e = list; e; e = e->next)
        if (str_eq(e->name, name))
            return e;
    return nullptr;
}

void nv_set(nv_entry **list, const char *name, const char *value) {
    nv_entry *e = nv_find(*list, name);
    if (!e) {
        e = static_cast<nv_entry *>(xmalloc(sizeof(nv_entry)));
        e->name = xstrdup(name);
        e->value = nullptr;
        e->next = *list;
        *list = e;
    }
    char *copy = xstrdup(value);
    free(e->value);
    e->value = copy;
}

int nv_remove(nv_entry **list, const char *name) {
    for (nv_entry **pp = list; *pp; pp = &(*pp)->next) {
        nv_entry *e = *pp;
        if (strcmp(e->name, name) != 0)
            continue;
        *pp = e->next;
        free(e->name);
        free(e->value);
        free(e);
        return 1;
    }
    return 0;
}

void nv_clear(nv_entry **list) {
    while (*list)
        nv_remove(list, (*list)->name);
}

namespace {

// Arrays made by set_positional. The current positional parameters are
// referenced only by the shell state (callers that replace them for a while
// save and restore the pointer), so an owned array that stops being current
// can be freed.
struct owned_args {
    char **base;
    int count;
    owned_args *next;
};

owned_args *owned_list;

} // namespace

void release_positional(char **args) {
    for (owned_args **pp = &owned_list; *pp; pp = &(*pp)->next) {
        owned_args *o = *pp;
        if (args < o->base || args > o->base + o->count)
            continue;
        *pp = o->next;
        for (int i = 0; i < o->count; i++)
            free(o->base[i]);
        free(o->base);
        free(o);
        return;
    }
}

void set_positional(int n, char *const *args) {
    char **copy = static_cast<char **>(xmalloc(sizeof(char *) * (static_cast<size_t>(n) + 1)));
    for (int i = 0; i < n; i++)
        copy[i] = xstrdup(args[i]);
    copy[n] = nullptr;
    char **old = sh.pos_args;
    auto *o = static_cast<owned_args *>(xmalloc(sizeof(owned_args)));
    *o = owned_args{copy, n, owned_list};
    owned_list = o;
    release_positional(old);
    sh.pos_args = copy;
    sh.pos_count = n;
}

void local_push(const char *name) {
    auto *s = static_cast<local_save *>(xmalloc(sizeof(local_save)));
    var *v = find_var(name);
    s->name = xstrdup(name);
    s->old_value = v ? xstrdup(v->value) : nullptr;
    s->old_exported = v ? v->exported : 0;
    s->scope = sh.func_depth;
    s->next = local_stack;
    local_stack = s;
}

void local_unwind() {
    while (local_stack && local_stack->scope == sh.func_depth) {
        local_save *s = local_stack;
        local_stack = s->next;
        if (s->old_value)
            set_var(s->name, s->old_value, s->old_exported);
        else
            unset_var(s->name);
        free(s->name);
        free(s->old_value);
        free(s);
    }
}
