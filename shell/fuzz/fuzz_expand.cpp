// Expands arbitrary word texts through the entry points of expansion.
#include "expand.h"
#include "vars.h"

#include <cstdint>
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

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_var("IFS", " \t\n:", 0);
    set_var("x", "a.b.c", 0);
    set_var("y", "two words", 0);
    // Patterns are matched in a small directory of our own; a slash would
    // let them walk the whole file system, which is slow, not wrong.
    char dir[] = "/tmp/kavrin-fuzz-XXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0) {
        for (const char *f : {"a", "b.c", ".hidden", "[x]"})
            close(open(f, O_CREAT | O_WRONLY, 0644));
        mkdir("d", 0755);
    }
    set_var("HOME", dir, 0);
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
    temp_pos mark = temp_mark();
    word_list out{};
    expand_word(word.c_str(), &out);
    expand_string(word.c_str());
    expand_pattern(word.c_str());
    expand_heredoc(word.c_str());
    temp_release(mark);
    return 0;
}
