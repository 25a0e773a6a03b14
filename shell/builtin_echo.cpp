// echo, and the backslash-sequence writer it shares with printf's %b.
#include "builtins_io.h"

#include <cstdio>
#include <string_view>

namespace {

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte that a single-letter escape stands for, or -1 when the letter
// has no meaning of its own.
int letter_escape(char c) {
    switch (c) {
    case '\\':
        return '\\';
    case 'a':
        return 7;
    case 'b':
        return 8;
    case 'e':
        return 27;
    case 'f':
        return 12;
    case 'n':
        return 10;
    case 'r':
        return 13;
    case 't':
        return 9;
    case 'v':
        return 11;
    default:
        return -1;
    }
}

// True when the argument is a cluster of echo's option letters, such as
// "-n" or "-neE"; "-" alone and "--" are text.
bool is_echo_option(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-')
        return false;
    return arg.substr(1).find_first_not_of("neE") == std::string_view::npos;
}

} // namespace

void io_start_output() {
    clearerr(stdout);
}

int io_finish_output() {
    bool flushed = fflush(stdout) == 0;
    return flushed && !ferror(stdout) ? 0 : 1;
}

void print_escaped(std::string_view text, bool &stop) {
    size_t i = 0;
    while (i < text.size()) {
        // Copy the plain run up to the next backslash in one call.
        size_t bs = text.find('\\', i);
        if (bs == std::string_view::npos)
            bs = text.size();
        if (bs > i)
            fwrite(text.data() + i, 1, bs - i, stdout);
        i = bs;
        if (i >= text.size())
            break;
        if (i + 1 >= text.size()) {
            putchar('\\');
            break;
        }
        char c = text[i + 1];
        i += 2;
        if (c == 'c') {
            stop = true;
            return;
        }
        if (int byte = letter_escape(c); byte >= 0) {
            putchar(byte);
            continue;
        }
        if (is_octal(c)) {
            // "\0" takes up to three digits after it, "\1" to "\7" up to
            // two more; either way at most three digits make the value.
            unsigned value = c == '0' ? 0 : static_cast<unsigned>(c - '0');
            int more = c == '0' ? 3 : 2;
            for (; more > 0 && i < text.size() && is_octal(text[i]); --more, ++i)
                value = value * 8 + static_cast<unsigned>(text[i] - '0');
            putchar(static_cast<unsigned char>(value & 0xff));
            continue;
        }
        if (c == 'x') {
            unsigned value = 0;
            for (int n = 0; n < 2 && i < text.size() && hex_value(text[i]) >= 0; ++n, ++i)
                value = value * 16 + static_cast<unsigned>(hex_value(text[i]));
            putchar(static_cast<unsigned char>(value));
            continue;
        }
        putchar('\\');
        putchar(static_cast<unsigned char>(c));
    }
}

int builtin_echo(int argc, char **argv) {
    io_start_output();
    bool newline = true;
    bool escapes = false;
    int i = 1;
    for (; i < argc && is_echo_option(argv[i]); ++i) {
        for (const char *p = argv[i] + 1; *p; ++p) {
            if (*p == 'n')
                newline = false;
            else
                escapes = *p == 'e';
        }
    }
    bool stop = false;
    for (int first = i; i < argc && !stop; ++i) {
        if (i > first)
            putchar(' ');
        std::string_view text = argv[i];
        if (escapes)
            print_escaped(text, stop);
        else
            fwrite(text.data(), 1, text.size(), stdout);
    }
    if (newline && !stop)
        putchar('\n');
    return io_finish_output();
}
