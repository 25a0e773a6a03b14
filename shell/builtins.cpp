// The builtin table. The order is fixed: help and Tab completion show the
// names in this order.
#include "builtins.h"
#include "builtin_control.h"
#include "builtin_misc.h"
#include "builtins_io.h"
#include "jobs.h"
#include "shell.h"
#include "signals.h"

#include <cstring>

// Maps command names to the functions that run them and finds a handler by scanning the entries in
// order. Names may share a handler: "test" and "[" both run builtin_test, which looks at argument
// zero to decide whether a closing "]" is required. The lookup and Tab completion both stop at the
// empty name, so a new entry must go before it.
const builtin builtin_table[] = {
    {":", builtin_true},          {"true", builtin_true},
    {"false", builtin_false},     {"cd", builtin_cd},
    {"pwd", builtin_pwd},         {"exit", builtin_exit},
    {"logout", builtin_exit},     {"echo", builtin_echo},
    {"printf", builtin_printf},   {"export", builtin_export},
    {"unset", builtin_unset},     {"set", builtin_set},
    {"shift", builtin_shift},     {"return", builtin_return},
    {"break", builtin_break},     {"continue", builtin_break},
    {"eval", builtin_eval},       {".", builtin_source},
    {"source", builtin_source},   {"exec", builtin_exec},
    {"read", builtin_read},       {"test", builtin_test},
    {"[", builtin_test},          {"alias", builtin_alias},
    {"unalias", builtin_unalias}, {"local", builtin_local},
    {"umask", builtin_umask},     {"kill", builtin_kill},
    {"trap", builtin_trap},       {"jobs", builtin_jobs},
    {"fg", builtin_fg},           {"bg", builtin_fg},
    {"wait", builtin_wait},       {"history", builtin_history},
    {"type", builtin_type},       {"command", builtin_command},
    {"help", builtin_help},       {"", nullptr},
};

builtin_handler find_builtin(const char *name) {
    // The loop ends before the closing entry is compared, so an empty name matches nothing and
    // falls through to the null return.
    for (const builtin *b = builtin_table; b->name[0]; b++)
        if (str_eq(b->name, name))
            return b->handler;
    return nullptr;
}
