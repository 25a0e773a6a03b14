// Feeds arbitrary disk images to the grower. Besides not crashing, a grow
// that succeeds must leave a table that a second run finds nothing to do on:
// no write may land on structures another write or check depends on.
#include "../tests/memory_disk.h"
#include "gpt.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    memory_disk d;
    d.trap_outside = true;
    std::size_t sectors = (size + gptgrow::sector_size - 1) / gptgrow::sector_size;
    d.bytes.assign(sectors * gptgrow::sector_size, std::byte{0});
    if (size > 0)
        std::memcpy(d.bytes.data(), data, size);
    gptgrow::grow_plan plan;
    if (gptgrow::plan_grow(d, plan) != gptgrow::status::ok)
        return 0;
    if (gptgrow::apply_grow(d, plan) != gptgrow::status::ok)
        __builtin_trap();
    gptgrow::grow_plan again;
    if (gptgrow::plan_grow(d, again) != gptgrow::status::nothing_to_do)
        __builtin_trap();
    return 0;
}
