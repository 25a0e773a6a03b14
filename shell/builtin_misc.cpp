// The small builtins that only read or change shell state.
#include "builtin_misc.h"
#include "builtin_control.h"
#include "builtins.h"
#include "exec.h"
#include "vars.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Implements builtins that act directly on the shell's variables, aliases, functions, options and
// positional parameters, or on process state such as the directory and umask. Arguments of the
// form name=value are split by name_len, checked by valid_name and copied out before export and
// local store them. Handlers report problems through shell_error and return the exit status;
// several carry on with the remaining arguments after a bad one, so a nonzero status does not mean
// that nothing changed.
bool valid_name(const char *s, size_t n) {
    return is_name(s, n);
}

// Length of the part before the first "=", or of the whole argument without one: "A=b=c" gives 1,
// so the value may itself contain "=".
size_t name_len(const char *arg) {
    const char *eq = strchr(arg, '=');
    return eq ? static_cast<size_t>(eq - arg) : strlen(arg);
}

} // namespace

int builtin_true(int, char **) {
    return 0;
}
int builtin_false(int, char **) {
    return 1;
}

int builtin_cd(int argc, char **argv) {
    const char *target = argc > 1 ? argv[1] : get_var("HOME");
    if (!target) {
        shell_error("cd: HOME not set");
        return 1;
    }
    bool dash = strcmp(target, "-") == 0;
    if (dash) {
        target = get_var("OLDPWD");
        if (!target) {
            shell_error("cd: OLDPWD not set");
            return 1;
        }
    }
    const char *pwd = get_var("PWD");
    // Both strings can come straight from shell variables that are set further down, so copies are
    // taken before anything changes. With "cd -", dir holds the old OLDPWD value even after OLDPWD
    // is overwritten.
    char *old = pwd ? temp_strdup(pwd) : nullptr;
    char *dir = temp_strdup(target);
    if (chdir(dir) != 0) {
        shell_error("cd: %s: %s", dir, strerror(errno));
        return 1;
    }
    // Set only after chdir succeeded, so a failed cd leaves OLDPWD and PWD as they were.
    if (old)
        set_var("OLDPWD", old, -1);
    // PWD takes the path the system reports, not the argument as typed. If that path cannot be
    // obtained, PWD is not updated and "cd -" prints the directory it was given.
    if (const char *cwd = current_dir()) {
        set_var("PWD", cwd, 1);
        if (dash)
            printf("%s\n", cwd);
    } else if (dash) {
        printf("%s\n", dir);
    }
    return 0;
}

int builtin_pwd(int, char **) {
    const char *cwd = current_dir();
    if (!cwd) {
        shell_error("pwd: %s", strerror(errno));
        return 1;
    }
    printf("%s\n", cwd);
    return 0;
}

int builtin_export(int argc, char **argv) {
    if (argc < 2 || strcmp(argv[1], "-p") == 0) {
        for (var *v = var_list; v; v = v->next)
            if (v->exported)
                printf("export %s='%s'\n", v->name, v->value);
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        size_t n = name_len(argv[i]);
        if (!valid_name(argv[i], n)) {
            shell_error("export: `%s': not a valid identifier", argv[i]);
            status = 1;
            continue;
        }
        char *name = temp_strndup(argv[i], n);
        // "export A=" passes an empty string while "export A" passes null, which keeps giving an
        // empty value apart from giving none. A bad name only sets the status, and later arguments
        // are still handled.
        set_var(name, argv[i][n] == '=' ? argv[i] + n + 1 : nullptr, 1);
    }
    return status;
}

int builtin_unset(int argc, char **argv) {
    int i = 1;
    bool functions_only = false;
    if (argc > 1 && strcmp(argv[1], "-f") == 0) {
        functions_only = true;
        i = 2;
    } else if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        i = 2;
    }
    for (; i < argc; i++) {
        // Without -f a name is dropped both as a variable and as a function; with -f the variable
        // stays. A name that does not exist is not an error.
        if (!functions_only)
            unset_var(argv[i]);
        nv_remove(&func_list, argv[i]);
    }
    return 0;
}

int builtin_set(int argc, char **argv) {
    if (argc < 2) {
        for (var *v = var_list; v; v = v->next)
            printf("%s='%s'\n", v->name, v->value);
        return 0;
    }
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            // After "--" the parameters are replaced even when nothing follows, so "set --" clears
            // them, whereas "set -e" leaves them alone.
            set_positional(argc - i, argv + i);
            return 0;
        }
        // A word without a sign, or a lone "-" or "+", ends the options and becomes the first
        // positional parameter.
        if ((a[0] != '-' && a[0] != '+') || !a[1])
            break;
        int on = a[0] == '-';
        for (const char *p = a + 1; *p; p++) {
            if (*p == 'e') {
                sh.opt_errexit = on;
            } else if (*p == 'x') {
                sh.opt_xtrace = on;
            } else if (*p == 'u' || *p == 'f') {
                // Accepted for scripts written for other shells; no effect.
            } else if (*p == 'o') {
                // The long names of -e and -x act as the letters do; other
                // names are accepted and have no effect.
                if (i + 1 < argc) {
                    // The long name is the next argument, so i moves past it: "set -eo xtrace"
                    // turns on both options and leaves no parameters.
                    const char *name = argv[++i];
                    if (strcmp(name, "errexit") == 0)
                        sh.opt_errexit = on;
                    else if (strcmp(name, "xtrace") == 0)
                        sh.opt_xtrace = on;
                }
                break;
            } else {
                // Options handled before the unsupported letter stay changed.
                shell_error("set: -%c: unsupported option", *p);
                return 2;
            }
        }
    }
    if (i < argc)
        set_positional(argc - i, argv + i);
    return 0;
}

int builtin_shift(int argc, char **argv) {
    long n = argc > 1 ? decimal_value(argv[1]) : 1;
    // A count out of range changes nothing. With three parameters, "shift 2" moves pos_args on by
    // two and leaves pos_count at 1, while "shift 4" returns 1.
    if (n < 0 || n > sh.pos_count)
        return 1;
    sh.pos_args += n;
    sh.pos_count -= static_cast<int>(n);
    return 0;
}

int builtin_alias(int argc, char **argv) {
    if (argc < 2) {
        for (nv_entry *a = alias_list; a; a = a->next)
            printf("alias %s='%s'\n", a->name, a->value);
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        // An "=" in first place has no name before it, so such an argument is looked up as an
        // alias instead of defining one.
        if (eq && eq != argv[i]) {
            char *name = temp_strndup(argv[i], static_cast<size_t>(eq - argv[i]));
            nv_set(&alias_list, name, eq + 1);
            continue;
        }
        nv_entry *a = nv_find(alias_list, argv[i]);
        if (a) {
            printf("alias %s='%s'\n", a->name, a->value);
        } else {
            shell_error("alias: %s: not found", argv[i]);
            status = 1;
        }
    }
    return status;
}

int builtin_unalias(int argc, char **argv) {
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-a") == 0) {
            // Clearing does not end the loop, so a name after -a is then reported as not found.
            nv_clear(&alias_list);
        } else if (!nv_remove(&alias_list, argv[i])) {
            shell_error("unalias: %s: not found", argv[i]);
            status = 1;
        }
    }
    return status;
}

int builtin_local(int argc, char **argv) {
    if (sh.func_depth == 0) {
        shell_error("local: can only be used in a function");
        return 1;
    }
    for (int i = 1; i < argc; i++) {
        size_t n = name_len(argv[i]);
        if (!valid_name(argv[i], n)) {
            shell_error("local: `%s': not a valid identifier", argv[i]);
            return 1;
        }
        char *name = temp_strndup(argv[i], n);
        // Called before set_var, while the variable still has its outer value. A name without "="
        // becomes an empty string, and a bad name ends the loop with the earlier names already
        // made local.
        local_push(name);
        set_var(name, argv[i][n] == '=' ? argv[i] + n + 1 : "", -1);
    }
    return 0;
}

int builtin_umask(int argc, char **argv) {
    if (argc < 2) {
        // The umask call can only read the mask by replacing it, so the old value is put back at
        // once.
        mode_t m = umask(0);
        umask(m);
        printf("%04o\n", static_cast<unsigned>(m));
        return 0;
    }
    unsigned long v = 0;
    for (const char *p = argv[1]; *p; p++) {
        // Testing v before each further digit keeps it from growing without bound. The last digit
        // can still exceed the limit, as "7777" goes from 511 to 4095, which the test after the
        // loop catches.
        if (*p < '0' || *p > '7' || v > 0777) {
            shell_error("umask: %s: invalid mode (octal only)", argv[1]);
            return 1;
        }
        v = v * 8 + static_cast<unsigned long>(*p - '0');
    }
    if (v > 0777) {
        shell_error("umask: %s: invalid mode (octal only)", argv[1]);
        return 1;
    }
    umask(static_cast<mode_t>(v));
    return 0;
}

int builtin_type(int argc, char **argv) {
    int status = 0;
    for (int i = 1; i < argc; i++) {
        const char *name = argv[i];
        // The first match wins, in the order alias, function, builtin, path, the same order
        // "command -v" uses. Unlike there, one name that is not found makes the status 1.
        if (nv_entry *a = nv_find(alias_list, name)) {
            printf("%s is aliased to `%s'\n", name, a->value);
        } else if (nv_find(func_list, name)) {
            printf("%s is a function\n", name);
        } else if (find_builtin(name)) {
            printf("%s is a shell builtin\n", name);
        } else if (strchr(name, '/')) {
            if (access(name, X_OK) == 0) {
                printf("%s is %s\n", name, name);
            } else {
                shell_error("type: %s: not found", name);
                status = 1;
            }
        } else if (const char *path = path_search(name)) {
            printf("%s is %s\n", name, path);
        } else {
            shell_error("type: %s: not found", name);
            status = 1;
        }
    }
    return status;
}

int builtin_help(int, char **) {
    printf("kavrin-sh %s - the Kavrin OS shell\nBuilt-in commands:\n", shell_version);
    int n = 0;
    // The table ends at an entry with an empty name. Names are padded to ten columns, with a line
    // break after every seventh.
    for (const builtin *b = builtin_table; b->name[0]; b++) {
        printf("%-10s", b->name);
        if (++n % 7 == 0)
            putchar('\n');
    }
    printf("\nKeys: Tab completes, Up/Down history, Ctrl-R search, Ctrl-C cancel, Ctrl-D exit.\n");
    return 0;
}
