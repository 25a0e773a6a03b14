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
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A regular file: reads never block, and end of input comes at once,
    // so an escape never waits.
    FILE *keys = tmpfile();
    if (!keys)
        return 0;
    fwrite(data, 1, size, keys);
    fflush(keys);
    rewind(keys);
    int screen = open("/dev/null", O_WRONLY | O_CLOEXEC);
    sh.complete_hook = complete_word;
    while (char *line = edit_line_io("P> ", fileno(keys), screen)) {
        history_add(line);
        free(line);
    }
    history_clear();
    close(screen);
    fclose(keys);
    return 0;
}
