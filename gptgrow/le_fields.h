// Little-endian fields of the partition table's on-disk format, read and
// written in place at a byte offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gptgrow {

inline std::uint32_t load32(std::span<const std::byte> p, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= std::to_integer<std::uint32_t>(p[at + i]) << (8 * i);
    return v;
}

inline std::uint64_t load64(std::span<const std::byte> p, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v |= std::to_integer<std::uint64_t>(p[at + i]) << (8 * i);
    return v;
}

inline void store32(std::span<std::byte> p, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        p[at + i] = static_cast<std::byte>(v >> (8 * i));
}

inline void store64(std::span<std::byte> p, std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i)
        p[at + i] = static_cast<std::byte>(v >> (8 * i));
}

} // namespace gptgrow
