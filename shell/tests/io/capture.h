// Calls a builtin handler in this process with its standard input fed from
// a pipe and its standard output and error captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct builtin_run {
    int status = -1;
    std::string out;
    std::string err;
    std::string rest; // what the handler left unread of its input
};

using builtin_handler = int (*)(int, char **);

struct call_options {
    std::string input;       // written to the pipe on standard input, which is then closed
    bool input_file = false; // standard input is a regular file holding the input instead
    std::string out_path;    // when set, standard output goes to this file (e.g. /dev/full)
};

builtin_run call(builtin_handler handler, std::vector<std::string> args,
                 const call_options &opts = {});
// The common case: only some input.
inline builtin_run call_with_input(builtin_handler handler, std::vector<std::string> args,
                                   std::string input) {
    call_options opts;
    opts.input = std::move(input);
    return call(handler, std::move(args), opts);
}

// A readable, unambiguous name for a test case: bytes other than letters,
// digits and a few plain punctuation marks are written as "~HH", an empty
// text as "''", and the texts are separated by spaces.
std::string printable(std::string_view text);
std::string printable_args(const std::vector<std::string> &args);
