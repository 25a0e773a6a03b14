// The back end's log: the tail's copy status, speed, last lines and error
// message, the GROW line's start sector, and a line of blkid output, all
// within their buffers whatever the log holds. The first eight bytes give
// the image size the fraction is taken against.
#include "backend.h"
#include "disks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::uint64_t bytes = 0;
    if (size >= sizeof bytes) {
        std::memcpy(&bytes, data, sizeof bytes);
        data += sizeof bytes;
        size -= sizeof bytes;
    }
    std::string_view text(reinterpret_cast<const char *>(data), size);
    log_tail t;
    parse_log_tail(text, bytes, 0.25, t);
    if (!(t.frac <= 1.0))
        __builtin_trap();
    if (t.nlines < 0 || t.nlines > err_log_lines)
        __builtin_trap();
    for (int i = 0; i < t.nlines; ++i) {
        if (strnlen(t.lines[i], err_log_size) > err_log_cut)
            __builtin_trap();
    }
    if (strnlen(t.speed, sizeof t.speed) >= sizeof t.speed ||
        strnlen(t.error, sizeof t.error) >= sizeof t.error)
        __builtin_trap();

    if (size > 0) {
        std::FILE *f = ::fmemopen(const_cast<std::uint8_t *>(data), size, "r");
        if (f) {
            grow_start(f);
            std::fclose(f);
        }
    }
    char info[300];
    blkid_info(text.substr(0, 299), info, sizeof info);
    if (strnlen(info, sizeof info) >= sizeof info)
        __builtin_trap();
    return 0;
}
