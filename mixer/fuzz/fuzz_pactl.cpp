// pactl's output as the mixer reads it: the volume percentage, the default
// device line of "pactl info", the short device lists, and the device-name
// check that guards the shell. Each must stay within its buffers whatever
// the text.
#include "mixer_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    percent_before(text);
    char current[kv_mixer_device_name_size];
    info_value(text, "Default Sink:", current);
    info_value(text, "Default Source:", current);
    static kv_mixer_device devices[32];
    int n = parse_short_list(text, current, devices, 32);
    if (n < 0 || n > 32)
        __builtin_trap();
    for (int i = 0; i < n; ++i)
        if (std::string_view(devices[i].name).find(".monitor") != std::string_view::npos)
            __builtin_trap();
    // A name that passes holds nothing the shell would act on between quotes.
    if (pulse_name_ok(text) && text.find_first_of("'\"\\$` ;|&\n") != std::string_view::npos)
        __builtin_trap();
    return 0;
}
