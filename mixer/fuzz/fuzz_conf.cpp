// sound.conf as the mixer reads and rewrites it: whatever a hand-edited file
// holds, reading stays within its buffers, and what is written back reads
// the same.
#include "mixer_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    saved_settings s;
    conf_parse(text, &s);
    saved_settings back;
    conf_parse(conf_format(s), &back);
    if (back.volume != (s.volume >= 0 ? s.volume : -1) || back.mute != (s.mute > 0 ? 1 : 0) ||
        strcmp(back.input, s.input) != 0)
        __builtin_trap();
    return 0;
}
