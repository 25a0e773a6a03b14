// The variable, alias and function stores, the positional parameters and
// the save records of `local`.
#pragma once

#include <cstddef>

// The stores are lists, newest first, which is the order they are listed
// in; beside each list a hash index finds a name without walking it. The
// links after `next` belong to the store's own bookkeeping.
struct var {
    char *name;
    char *value;
    size_t capacity; // bytes allocated for value, so that a shorter value is copied in place
    int exported;
    var *next;
    var *prev;
    var *hash_next;
    unsigned hash;
};

// The name and the first value are held in the same block as the record
// (name points at name_text, value after it until a longer value is set):
// a script may define thousands of functions.
struct nv_entry {
    char *name;
    char *value;
    // In the function store: the parsed body kept by the executor, and how
    // often the function was called.
    void *parsed;
    nv_entry *next;
    nv_entry *prev;
    nv_entry *hash_next;
    unsigned calls;
    unsigned hash;
    char name_text[];
};

struct local_save {
    char *name;
    char *old_value;
    int old_exported;
    int scope;
    local_save *next;
};

extern var *var_list;
extern nv_entry *alias_list;
extern nv_entry *func_list;
extern local_save *local_stack;

bool is_name(const char *text, size_t length);
size_t assign_prefix_len(const char *word);
var *find_var(const char *name);
void unset_var(const char *name);

// Changes whenever an alias is defined or removed: parsed function bodies
// made before may have expanded it. A function's own kept body is dropped
// by nv_set and nv_remove; other functions are looked up when they run.
unsigned names_generation();
// Defined by the executor: forgets the parsed body of a function whose
// text is replaced or removed.
void drop_parsed_body(nv_entry *function);

nv_entry *nv_find(nv_entry *list, const char *name);
void nv_set(nv_entry **list, const char *name, const char *value);
int nv_remove(nv_entry **list, const char *name);
void nv_clear(nv_entry **list);

void set_positional(int n, char *const *args);
// Frees ARGS when it is (a tail of) an array made by set_positional.
void release_positional(char **args);
void local_push(const char *name);
void local_unwind();
