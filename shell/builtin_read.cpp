// read: one line from standard input, split into variables by IFS.
#include "builtins_io.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view default_ifs = " \t\n";

enum class line_end { newline, end_of_input, interrupted };

struct read_options {
    bool raw = false;
    int first_name = 1;
};

// Reads one byte from descriptor 0. Returns 1 for a byte, 0 at end of
// input or on an error, -1 when the user interrupted the shell.
int read_byte(char &c) {
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n == 1)
            return 1;
        if (n < 0 && errno == EINTR) {
            if (shell_interrupted())
                return -1;
            continue;
        }
        return 0;
    }
}

// Reads byte by byte so that nothing after the line is taken from a pipe
// or a file that other commands read next.
line_end read_line(bool raw, std::string &line) {
    char c;
    for (;;) {
        int r = read_byte(c);
        if (r < 0)
            return line_end::interrupted;
        if (r == 0)
            return line_end::end_of_input;
        if (c == '\n')
            return line_end::newline;
        if (c == '\\' && !raw) {
            r = read_byte(c);
            if (r < 0)
                return line_end::interrupted;
            if (r == 0)
                return line_end::end_of_input;
            // A backslash before a newline joins the next line to this one.
            if (c == '\n')
                continue;
        }
        line += c;
    }
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool in_set(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

void assign_fields(std::string_view line, std::string_view ifs, char **names, int count) {
    size_t pos = 0;
    std::string value;
    for (int k = 0; k < count; ++k) {
        while (pos < line.size() && is_white(line[pos]) && in_set(ifs, line[pos]))
            ++pos;
        if (k == count - 1) {
            size_t end = line.size();
            while (end > pos && is_white(line[end - 1]) && in_set(ifs, line[end - 1]))
                --end;
            value.assign(line.substr(pos, end - pos));
        } else {
            size_t sep = line.find_first_of(ifs, pos);
            if (sep == std::string_view::npos)
                sep = line.size();
            value.assign(line.substr(pos, sep - pos));
            pos = sep < line.size() ? sep + 1 : sep;
        }
        set_var(names[k], value.c_str(), -1);
    }
}

} // namespace

int builtin_read(int argc, char **argv) {
    read_options opts;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-r") {
            opts.raw = true;
            continue;
        }
        if (arg == "-p" && i + 1 < argc) {
            fputs(argv[++i], stderr);
            fflush(stderr);
            continue;
        }
        shell_error("read: %s: invalid option", argv[i]);
        return 2;
    }
    opts.first_name = i;

    fflush(stdout);
    std::string line;
    line_end end = read_line(opts.raw, line);
    if (end == line_end::interrupted)
        return 130;

    if (opts.first_name >= argc) {
        set_var("REPLY", line.c_str(), -1);
    } else {
        const char *ifs = get_var("IFS");
        assign_fields(line, ifs ? std::string_view(ifs) : default_ifs, argv + opts.first_name,
                      argc - opts.first_name);
    }
    return end == line_end::newline ? 0 : 1;
}
