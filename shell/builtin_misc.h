// Handlers of the small builtins that read or change shell state.
#pragma once

// Declares handlers with one common signature, so they can be called through a single handler
// type: argv[0] is the builtin's name, argc counts it too, and the result is the exit status.
int builtin_true(int argc, char **argv);
int builtin_false(int argc, char **argv);
int builtin_cd(int argc, char **argv);
int builtin_pwd(int argc, char **argv);
int builtin_export(int argc, char **argv);
int builtin_unset(int argc, char **argv);
int builtin_set(int argc, char **argv);
int builtin_shift(int argc, char **argv);
int builtin_alias(int argc, char **argv);
int builtin_unalias(int argc, char **argv);
int builtin_local(int argc, char **argv);
int builtin_umask(int argc, char **argv);
int builtin_type(int argc, char **argv);
int builtin_help(int argc, char **argv);
int builtin_history(int argc, char **argv);
