// Handlers of the builtins that steer execution.
#pragma once

// The numeric value of an argument: leading digits in decimal, as atoi
// reads them but saturating instead of overflowing; no digits give 0.
long decimal_value(const char *s);

int builtin_exit(int argc, char **argv);
int builtin_return(int argc, char **argv);
int builtin_break(int argc, char **argv);
int builtin_eval(int argc, char **argv);
int builtin_source(int argc, char **argv);
int builtin_exec(int argc, char **argv);
int builtin_command(int argc, char **argv);
