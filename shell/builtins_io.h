// The shell's input and output builtins: echo, printf, read, and test (also
// run as "["). Each handler takes the argument count and vector, argument
// zero being the name it was found under, and returns the exit status.
// Normal output goes to the C library's buffered standard output; errors go
// through shell_error.
#pragma once

#include <string_view>

int builtin_echo(int argc, char **argv);
int builtin_printf(int argc, char **argv);
int builtin_read(int argc, char **argv);
int builtin_test(int argc, char **argv);

// Writes text to standard output with its backslash sequences replaced, as
// echo -e and printf's %b do. A "\c" in the text stops the output at once
// and sets stop; otherwise stop is left as it was.
void print_escaped(std::string_view text, bool &stop);

// Output status for a builtin that writes to standard output: io_start_output
// forgets failures of earlier commands, io_finish_output flushes and returns 1
// when anything written since failed, else 0. A failed write can leave
// nothing for the final flush to fail on, so the stream's error flag is
// what tells.
void io_start_output();
int io_finish_output();

// The shell core defines these; the builtins above use nothing else of it.
void shell_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The value of a variable, or nullptr when it is unset.
const char *get_var(const char *name);
// A null value keeps the current one (a new variable gets ""); export_flag
// is 0 or 1 to set the flag, -1 to leave it as it is.
void set_var(const char *name, const char *value, int export_flag);
// The shell state's interrupted flag, set by the SIGINT handler.
int shell_interrupted();
// A number that stays the same while descriptor 0 refers to the same input.
unsigned stdin_source();
