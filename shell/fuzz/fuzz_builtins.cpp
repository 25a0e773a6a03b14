// Runs the builtins that parse what a script hands them: printf's format
// and arguments, test's (and ['s) expressions, echo's escapes, and read's
// options and input line. An input is the argument vector, NUL-separated,
// argument zero naming the builtin; after an empty argument (two NULs in a
// row) the rest is read's standard input. Output goes to /dev/null.
#include "builtins_io.h"
#include "parser.h"
#include "vars.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// More arguments than any format or expression needs to reach every path.
constexpr size_t max_args = 64;

struct builtin_entry {
    const char *name;
    int (*run)(int, char **);
};
constexpr builtin_entry builtins[] = {
    {"printf", builtin_printf}, {"test", builtin_test}, {"[", builtin_test},
    {"echo", builtin_echo},     {"read", builtin_read},
};

int stdin_fd = -1;
std::FILE *null_stream;

// True when a conversion of FORMAT ("%", then up to 27 of the flag, width
// and precision characters) holds LIMIT digits or more. Its digits all go
// into the width and the precision, wherever they stand among the flags.
bool wide_conversion(std::string_view format, size_t limit) {
    constexpr std::string_view spec_chars = "-+ #0123456789.";
    constexpr size_t max_spec = 27;
    for (size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
        size_t digits = 0;
        for (size_t j = i + 1; j < format.size() && j <= i + max_spec; j++) {
            if (spec_chars.find(format[j]) == std::string_view::npos)
                break;
            if (format[j] >= '0' && format[j] <= '9' && ++digits >= limit)
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The fuzzer reports on standard error, which stays as it is.
    stdin_fd = memfd_create("read-input", MFD_CLOEXEC);
    null_stream = std::fopen("/dev/null", "we");
    if (stdin_fd < 0 || !null_stream || !std::freopen("/dev/null", "w", stdout) ||
        dup2(stdin_fd, 0) < 0) {
        std::perror("kavrin_sh_fuzz_builtins: standard streams");
        std::abort();
    }
    set_var("IFS", " \t\n:", 0);
    sh_errors_silenced = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string_view input;
    if (size_t end = in.find(std::string_view("\0\0", 2)); end != std::string_view::npos) {
        input = in.substr(end + 2);
        in = in.substr(0, end);
    }
    std::vector<std::string> args;
    while (args.size() < max_args) {
        size_t cut = in.find('\0');
        args.emplace_back(in.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        in = in.substr(cut + 1);
    }
    const builtin_entry *b = nullptr;
    for (const builtin_entry &e : builtins)
        if (args[0] == e.name)
            b = &e;
    if (!b)
        return 0;
    // printf pads to any width or precision it is given, which takes as long
    // as writing that many bytes does: both stay below 1000 here.
    if (b->run == builtin_printf && args.size() > 1 && wide_conversion(args[1], 4))
        return 0;

    if (ftruncate(stdin_fd, 0) != 0 ||
        pwrite(stdin_fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
        lseek(0, 0, SEEK_SET) != 0)
        return 0;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    temp_pos mark = temp_mark();
    // read's prompt goes to the C library's stderr stream, which is pointed
    // at /dev/null meanwhile; the sanitizers and the fuzzer report on
    // descriptor 2 and their own stream, which stay as they are.
    std::FILE *err = stderr;
    stderr = null_stream;
    io_start_output();
    b->run(static_cast<int>(args.size()), argv.data());
    io_finish_output();
    stderr = err;
    temp_release(mark);
    // read sets the variables it is given; without this they would pile up
    // over the run.
    if (b->run == builtin_read) {
        unset_var("REPLY");
        for (size_t i = 1; i < args.size(); i++)
            unset_var(args[i].c_str());
    }
    return 0;
}
