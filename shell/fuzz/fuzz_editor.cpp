// Feeds arbitrary bytes to the line editor as keys, line after line, with
// each line going into the history so that recall and search have entries
// to work on. The screen output is thrown away.
#include "editor.h"
#include "history.h"
#include "shell.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tab completes against a small directory of our own on PATH and as HOME:
// the system's program directories would make every Tab a long scan.
char play_path[] = "/tmp/kavrin-sh-fuzz-editor-XXXXXX";
int play_dir = -1;
const char *const play_programs[] = {"kvone", "kvtwo", "kv three"};

// The keys of each input, in a file in memory: reads never block, and end
// of input comes at once, so an escape never waits.
int keys = -1;
int screen = -1;

void remove_play_dir() {
    for (const char *f : play_programs)
        unlinkat(play_dir, f, 0);
    unlinkat(play_dir, "sub", AT_REMOVEDIR);
    rmdir(play_path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!mkdtemp(play_path) ||
        (play_dir = open(play_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        perror("kavrin_sh_fuzz_editor: completion directory");
        abort();
    }
    std::atexit(remove_play_dir);
    for (const char *f : play_programs)
        close(openat(play_dir, f, O_CREAT | O_WRONLY | O_CLOEXEC, 0755));
    mkdirat(play_dir, "sub", 0755);
    set_var("PATH", play_path, 0);
    set_var("HOME", play_path, 0);
    keys = memfd_create("keys", MFD_CLOEXEC);
    screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (keys < 0 || screen < 0) {
        perror("kavrin_sh_fuzz_editor: keys and screen");
        abort();
    }
    sh.complete_hook = complete_word;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(keys, 0) != 0 || pwrite(keys, data, size, 0) != static_cast<ssize_t>(size) ||
        lseek(keys, 0, SEEK_SET) != 0)
        return 0;
    while (char *line = edit_line_io("P> ", keys, screen)) {
        history_add(line);
        free(line);
    }
    history_clear();
    return 0;
}
