// Name-keyed stores. Each is a list in creation order (newest first), which
// is the order in which its names are listed, with a hash index beside it
// so that finding, setting and removing a name cost the same however many
// names there are.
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

unsigned name_hash(const char *name) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        h = (h ^ *p) * 16777619u;
    return h;
}

// A chained hash table over records that carry their hash and chain link.
// It doubles when it holds more records than buckets, so look-ups stay
// short however many names a script defines.
template <typename T>
struct name_index {
    T **buckets = nullptr;
    size_t size = 0;
    size_t count = 0;

    T *find(const char *name, unsigned h) const {
        if (!size)
            return nullptr;
        for (T *e = buckets[h & (size - 1)]; e; e = e->hash_next)
            if (e->hash == h && str_eq(e->name, name))
                return e;
        return nullptr;
    }
    void grow() {
        size_t n = size ? size * 2 : 64;
        T **b = static_cast<T **>(xmalloc(sizeof(T *) * n));
        memset(b, 0, sizeof(T *) * n);
        for (size_t i = 0; i < size; i++) {
            for (T *e = buckets[i]; e;) {
                T *next = e->hash_next;
                T **slot = &b[e->hash & (n - 1)];
                e->hash_next = *slot;
                *slot = e;
                e = next;
            }
        }
        free(buckets);
        buckets = b;
        size = n;
    }
    void insert(T *e) {
        if (count >= size)
            grow();
        T **slot = &buckets[e->hash & (size - 1)];
        e->hash_next = *slot;
        *slot = e;
        count++;
    }
    void remove(T *e) {
        for (T **pp = &buckets[e->hash & (size - 1)]; *pp; pp = &(*pp)->hash_next) {
            if (*pp == e) {
                *pp = e->hash_next;
                count--;
                return;
            }
        }
    }
};

name_index<var> var_index;
name_index<nv_entry> alias_index;
name_index<nv_entry> func_index;

unsigned generation = 1;

// The index of the store whose list head LIST points to: only the alias and
// the function store exist.
name_index<nv_entry> &index_of(nv_entry *const *list) {
    return list == &alias_list ? alias_index : func_index;
}

template <typename T>
void link_first(T **head, T *e) {
    e->prev = nullptr;
    e->next = *head;
    if (*head)
        (*head)->prev = e;
    *head = e;
}

template <typename T>
void unlink(T **head, T *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        *head = e->next;
    if (e->next)
        e->next->prev = e->prev;
}

void store_value(var *v, const char *value) {
    size_t n = strlen(value) + 1;
    if (n <= v->capacity) {
        memmove(v->value, value, n);
        return;
    }
    // A value that outgrows its room gets twice the room, so that one grown
    // a piece at a time (s="$s x") is not copied to a new block every time.
    size_t cap = n < 32 ? 32 : n;
    if (v->capacity && cap < 2 * v->capacity)
        cap = 2 * v->capacity;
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
    return var_index.find(name, name_hash(name));
}

const char *get_var(const char *name) {
    var *v = find_var(name);
    return v ? v->value : nullptr;
}

void set_var(const char *name, const char *value, int export_flag) {
    unsigned h = name_hash(name);
    var *v = var_index.find(name, h);
    if (!v) {
        v = static_cast<var *>(xmalloc(sizeof(var)));
        v->name = xstrdup(name);
        v->value = nullptr;
        v->capacity = 0;
        v->exported = 0;
        v->hash = h;
        store_value(v, "");
        link_first(&var_list, v);
        var_index.insert(v);
    }
    if (value)
        store_value(v, value);
    if (export_flag == 0 || export_flag == 1)
        v->exported = export_flag;
}

void unset_var(const char *name) {
    var *v = find_var(name);
    if (!v)
        return;
    unlink(&var_list, v);
    var_index.remove(v);
    free(v->name);
    free(v->value);
    free(v);
}

unsigned names_generation() {
    return generation;
}

nv_entry *nv_find(nv_entry *list, const char *name) {
    // An empty list has nothing to find; any other is known by its head.
    if (!list)
        return nullptr;
    name_index<nv_entry> &index = list == alias_list ? alias_index : func_index;
    return index.find(name, name_hash(name));
}

namespace {

// The first value of an entry is kept in its block after the name; a later
// value takes that place when it fits and a heap block of its own when not.
char *value_in_block(nv_entry *e) {
    return e->name_text + strlen(e->name_text) + 1;
}

void free_value(nv_entry *e) {
    if (e->value != value_in_block(e))
        free(e->value);
}

} // namespace

void nv_set(nv_entry **list, const char *name, const char *value) {
    nv_entry *e = nv_find(*list, name);
    size_t value_size = strlen(value) + 1;
    if (!e) {
        size_t name_size = strlen(name) + 1;
        e = static_cast<nv_entry *>(xmalloc(sizeof(nv_entry) + name_size + value_size));
        memcpy(e->name_text, name, name_size);
        e->name = e->name_text;
        e->value = e->name_text + name_size;
        memcpy(e->value, value, value_size);
        e->parsed = nullptr;
        e->calls = 0;
        e->hash = name_hash(name);
        link_first(list, e);
        index_of(list).insert(e);
    } else if (e->value == value_in_block(e) && value_size <= strlen(e->value) + 1) {
        memmove(e->value, value, value_size);
    } else {
        char *copy = xstrdup(value);
        free_value(e);
        e->value = copy;
    }
    if (list == &alias_list)
        generation++;
    if (e->parsed)
        drop_parsed_body(e);
    e->calls = 0;
}

int nv_remove(nv_entry **list, const char *name) {
    nv_entry *e = nv_find(*list, name);
    if (!e)
        return 0;
    unlink(list, e);
    index_of(list).remove(e);
    if (list == &alias_list)
        generation++;
    if (e->parsed)
        drop_parsed_body(e);
    free_value(e);
    free(e);
    return 1;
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
