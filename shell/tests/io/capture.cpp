/*
 * Runs a builtin handler inside the test process with descriptors 0, 1 and 2 redirected, and
 * returns its status, its output and the input it left unread. The input is written in full before
 * the handler starts; output goes to files that are read back once the real descriptors are
 * restored. Separate helpers turn arguments into printable text.
 */
#include "capture.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Reads from the current offset to the end.
std::string read_rest(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

std::string slurp(int fd) {
    lseek(fd, 0, SEEK_SET);
    return read_rest(fd);
}

int temp_file() {
    // Unlinked at once, the file lives only as long as its descriptors, so closing them is the
    // whole cleanup.
    char name[] = "/tmp/shell-io-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
}

} // namespace

builtin_run call(builtin_handler handler, std::vector<std::string> args, const call_options &opts) {
    builtin_run result;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2];
    if (opts.input_file) {
        in_pipe[0] = temp_file();
        in_pipe[1] = dup(in_pipe[0]);
    } else if (pipe(in_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    // The pipe holds the whole input only while it fits its buffer.
    if (opts.input.size() > 60000 || write(in_pipe[1], opts.input.data(), opts.input.size()) !=
                                         static_cast<ssize_t>(opts.input.size())) {
        ADD_FAILURE() << "input too large for the pipe";
        return result;
    }
    close(in_pipe[1]);
    // The dup shares one offset with the original, so writing the input left it at the end of the
    // file. On a pipe this seek fails and changes nothing.
    lseek(in_pipe[0], 0, SEEK_SET);
    int out_fd = opts.out_path.empty() ? temp_file() : open(opts.out_path.c_str(), O_WRONLY);
    int err_fd = temp_file();

    // Text still buffered from before the call would otherwise land in the capture.
    fflush(stdout);
    fflush(stderr);
    int saved[3] = {dup(0), dup(1), dup(2)};
    dup2(in_pipe[0], 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);

    result.status = handler(static_cast<int>(args.size()), argv.data());

    // Buffered handler output must leave while 1 and 2 still point at the capture files.
    fflush(stdout);
    fflush(stderr);
    // A handler that failed to write leaves the error flag on the stream,
    // as it would in the shell; the next handler must cope with that.
    result.rest = read_rest(0);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    if (opts.out_path.empty())
        result.out = slurp(out_fd);
    result.err = slurp(err_fd);
    close(in_pipe[0]);
    close(out_fd);
    close(err_fd);
    return result;
}

// Escapes other bytes as ~ and two hex digits: "a b" gives "a~20b". A literal ~ becomes ~7E and a
// quote ~27, so neither an escape nor the '' for empty text is ambiguous.
std::string printable(std::string_view text) {
    if (text.empty())
        return "''";
    static constexpr std::string_view plain = "-_.,:=!+%/@";
    std::string name;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (isalnum(byte) || plain.find(c) != std::string_view::npos) {
            name += c;
            continue;
        }
        char hex[4];
        snprintf(hex, sizeof hex, "~%02X", byte);
        name += hex;
    }
    return name;
}

std::string printable_args(const std::vector<std::string> &args) {
    std::string name;
    for (const std::string &a : args) {
        if (!name.empty())
            name += ' ';
        name += printable(a);
    }
    return name.empty() ? "(none)" : name;
}
