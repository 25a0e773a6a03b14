// Feeds arbitrary disk images to the grower. Besides not crashing, a grow
// that succeeds must leave a table that a second run finds nothing to do on:
// no write may land on structures another write or check depends on.
#include "gpt.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class memory_disk final : public gptgrow::disk {
  public:
    std::vector<std::byte> bytes;
    std::int64_t size_bytes() override { return static_cast<std::int64_t>(bytes.size()); }
    bool read_at(std::span<std::byte> buf, std::uint64_t offset) override {
        if (offset > bytes.size() || buf.size() > bytes.size() - offset)
            return false;
        std::memcpy(buf.data(), bytes.data() + offset, buf.size());
        return true;
    }
    bool write_at(std::span<const std::byte> buf, std::uint64_t offset) override {
        if (offset > bytes.size() || buf.size() > bytes.size() - offset)
            __builtin_trap();
        std::memcpy(bytes.data() + offset, buf.data(), buf.size());
        return true;
    }
    bool flush() override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    memory_disk d;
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
