// A disk in memory for the grower's unit tests and its fuzz target: it
// records what is done to it and can be told to fail.
#pragma once

#include "gpt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

class memory_disk final : public gptgrow::disk {
  public:
    std::vector<std::byte> bytes;
    std::optional<std::int64_t> reported_size;
    std::vector<std::string> log; // "write OFFSET" and "flush", in order
    int failing_write = -1;       // index of the write that fails
    bool failing_flush = false;
    // A write outside the bytes stops the process instead of failing: for
    // the fuzzer, such a write is a fault of the grower.
    bool trap_outside = false;

    std::int64_t size_bytes() override {
        return reported_size ? *reported_size : static_cast<std::int64_t>(bytes.size());
    }
    bool read_at(std::span<std::byte> buf, std::uint64_t offset) override {
        if (offset > bytes.size() || buf.size() > bytes.size() - offset)
            return false;
        std::memcpy(buf.data(), bytes.data() + offset, buf.size());
        return true;
    }
    bool write_at(std::span<const std::byte> buf, std::uint64_t offset) override {
        bool outside = offset > bytes.size() || buf.size() > bytes.size() - offset;
        if (outside && trap_outside)
            __builtin_trap();
        int index = static_cast<int>(std::count_if(
            log.begin(), log.end(), [](const auto &e) { return e.starts_with("write"); }));
        log.push_back("write " + std::to_string(offset));
        if (index == failing_write || outside)
            return false;
        std::memcpy(bytes.data() + offset, buf.data(), buf.size());
        return true;
    }
    bool flush() override {
        log.push_back("flush");
        return !failing_flush;
    }
    std::span<std::byte> sector(std::uint64_t lba) {
        return std::span<std::byte>(bytes).subspan(lba * gptgrow::sector_size,
                                                   gptgrow::sector_size);
    }
};
