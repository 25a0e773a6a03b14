// The progress file: the last PROGRESS line's percentage and text, within
// the text's buffer whatever the back end wrote.
#include "backend.h"
#include "progress.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    progress_line p;
    parse_progress(std::string_view(reinterpret_cast<const char *>(data), size), 7, p);
    if (strnlen(p.text, sizeof p.text) >= sizeof p.text)
        __builtin_trap();
    // The install page's reading of the same text.
    long a = 0, b = 0;
    parse_writing(p.text, a, b);
    if (stage_of(p.pct) < 0 || stage_of(p.pct) >= nstages || bar_value(p.pct, 0.5) > 100)
        __builtin_trap();
    return 0;
}
