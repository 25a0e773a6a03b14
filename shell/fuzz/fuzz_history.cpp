// Loads arbitrary bytes as a history file and lists the entries it kept.
#include "history.h"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char path[] = "/tmp/kavrin-sh-fuzz-history-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    history_load(path);
    // Every entry kept is a non-empty text, and no more are kept than the
    // list holds.
    if (history_count() > history_max)
        abort();
    for (int i = 0; i < history_count(); i++)
        if (!history_entry(i)[0])
            abort();
    history_clear();
    unlink(path);
    return 0;
}
