// The builtin table.
#pragma once

using builtin_handler = int (*)(int argc, char **argv);

struct builtin {
    const char *name;
    builtin_handler handler;
};

// Ends with an entry whose name is empty.
extern const builtin builtin_table[];

builtin_handler find_builtin(const char *name);
