// Expands arbitrary word texts through the entry points of expansion.
#include "expand.h"
#include "vars.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Stands in for the real command substitution, which would fork and run the
// fuzzer's input as commands: the text comes back as the output, so its
// characters still go through splitting and pattern matching.
char *command_subst(const char *text) {
    return temp_strdup(text);
}

namespace {

// Patterns are matched in a small directory of our own, entered for each
// input only: the fuzzer itself keeps the working directory it was started
// in, where relative corpus and artifact paths point. A slash would let a
// pattern walk the whole file system, which is slow, not wrong, so inputs
// have none.
char play_path[] = "/tmp/kavrin-fuzz-expand-XXXXXX";
int play_dir = -1;
int start_dir = -1;
const char *const play_files[] = {"a", "b.c", ".hidden", "[x]"};

void remove_play_dir() {
    for (const char *f : play_files)
        unlinkat(play_dir, f, 0);
    unlinkat(play_dir, "d", AT_REMOVEDIR);
    rmdir(play_path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir < 0 || !mkdtemp(play_path) ||
        (play_dir = open(play_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        perror("kavrin_sh_fuzz_expand: pattern directory");
        abort();
    }
    std::atexit(remove_play_dir);
    for (const char *f : play_files)
        close(openat(play_dir, f, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    mkdirat(play_dir, "d", 0755);
    set_var("IFS", " \t\n:", 0);
    set_var("x", "a.b.c", 0);
    set_var("y", "two words", 0);
    set_var("HOME", play_path, 0);
    // An interactive shell reports ${x?} instead of exiting.
    sh.interactive = 1;
    // Diagnostics are expected; the fuzzer's own reports must stay visible.
    sh_errors_silenced = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string word(reinterpret_cast<const char *>(data), size);
    for (char &c : word) {
        if (c == '\0')
            c = ' ';
        if (c == '/')
            c = '_';
    }
    if (fchdir(play_dir) != 0)
        abort();
    temp_pos mark = temp_mark();
    word_list out{};
    expand_word(word.c_str(), &out);
    expand_string(word.c_str());
    expand_pattern(word.c_str());
    expand_heredoc(word.c_str());
    temp_release(mark);
    if (fchdir(start_dir) != 0)
        abort();
    return 0;
}
