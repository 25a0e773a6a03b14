// read: one line from standard input, split into variables by IFS.
#include "builtins_io.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view default_ifs = " \t\n";

enum class line_end { newline, end_of_input, interrupted };

struct read_options {
    bool raw = false;
    int first_name = 1;
};

// How much of a regular file one read takes at a time.
constexpr size_t file_block = 512;

// The bytes of standard input for one line. Nothing after the line may be
// consumed, since the next command reads on from there. From a pipe or a
// terminal that means one byte per read. From a regular file a block is
// read instead and the offset is moved back to just after the line at the
// end, which leaves the file exactly where byte reads would have, with far
// fewer system calls.
struct input_source {
    bool from_file = false;
    size_t pos = 0;
    size_t len = 0;
    char block[file_block];

    // Whether descriptor 0 is a regular file is learnt once for each
    // input it refers to, not once per line.
    input_source() {
        static unsigned known_source;
        static bool known_from_file;
        unsigned source = stdin_source();
        if (source != known_source) {
            struct stat st;
            known_from_file = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
            known_source = source;
        }
        from_file = known_from_file;
    }

    // 1 for a byte, 0 at end of input or on an error, -1 when the user
    // interrupted the shell.
    int next(char &c) {
        if (pos < len) {
            c = block[pos++];
            return 1;
        }
        for (;;) {
            ssize_t n = read(0, block, from_file ? sizeof block : 1);
            if (n > 0) {
                pos = 1;
                len = static_cast<size_t>(n);
                c = block[0];
                return 1;
            }
            if (n < 0 && errno == EINTR) {
                if (shell_interrupted())
                    return -1;
                continue;
            }
            return 0;
        }
    }

    // Returns what was read past the line to the file.
    void give_back() {
        if (pos < len)
            lseek(0, -static_cast<off_t>(len - pos), SEEK_CUR);
        pos = len = 0;
    }
};

// The next byte in C, or false with END set where the input ends or an
// interrupt stops the read.
bool next_byte(input_source &in, char &c, line_end &end) {
    int r = in.next(c);
    if (r > 0)
        return true;
    end = r < 0 ? line_end::interrupted : line_end::end_of_input;
    return false;
}

line_end read_line(input_source &in, bool raw, std::string &line) {
    char c;
    line_end end;
    for (;;) {
        if (!next_byte(in, c, end))
            return end;
        // A NUL byte cannot be part of a value; it is dropped and the rest
        // of the line kept.
        if (c == '\0')
            continue;
        if (c == '\n')
            return line_end::newline;
        if (c == '\\' && !raw) {
            if (!next_byte(in, c, end))
                return end;
            if (c == '\0')
                continue;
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

bool ifs_white(std::string_view ifs, char c) {
    return is_white(c) && in_set(ifs, c);
}

size_t skip_ifs_white(std::string_view line, std::string_view ifs, size_t pos) {
    while (pos < line.size() && ifs_white(ifs, line[pos]))
        ++pos;
    return pos;
}

// IFS white space next to another separator belongs to it: "key : value"
// with IFS ": " is two fields.
void assign_fields(std::string_view line, std::string_view ifs, char **names, int count) {
    size_t pos = skip_ifs_white(line, ifs, 0);
    std::string value;
    for (int k = 0; k < count; ++k) {
        if (k == count - 1) {
            size_t end = line.size();
            while (end > pos && ifs_white(ifs, line[end - 1]))
                --end;
            // One separator after a last field is dropped with it.
            if (end > pos && in_set(ifs, line[end - 1])) {
                size_t field_end = end - 1;
                while (field_end > pos && ifs_white(ifs, line[field_end - 1]))
                    --field_end;
                if (line.substr(pos, field_end - pos).find_first_of(ifs) == std::string_view::npos)
                    end = field_end;
            }
            value.assign(line.substr(pos, end - pos));
        } else {
            size_t sep = line.find_first_of(ifs, pos);
            if (sep == std::string_view::npos)
                sep = line.size();
            value.assign(line.substr(pos, sep - pos));
            pos = sep;
            if (pos < line.size()) {
                bool white = ifs_white(ifs, line[pos]);
                pos = skip_ifs_white(line, ifs, white ? pos : pos + 1);
                if (white && pos < line.size() && in_set(ifs, line[pos]))
                    pos = skip_ifs_white(line, ifs, pos + 1);
            }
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
    input_source in;
    line_end end = read_line(in, opts.raw, line);
    in.give_back();
    if (end == line_end::interrupted)
        return 130;

    if (opts.first_name >= argc) {
        set_var("REPLY", line.c_str(), -1);
    } else {
        // A copy, since one of the names may be IFS itself.
        const char *ifs_value = get_var("IFS");
        std::string ifs(ifs_value ? std::string_view(ifs_value) : default_ifs);
        assign_fields(line, ifs, argv + opts.first_name, argc - opts.first_name);
    }
    return end == line_end::newline ? 0 : 1;
}
