// Copying text into a fixed-size buffer: cut to fit, always terminated.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

namespace kavrin {

// Copies as much of SRC as fits into DST with its terminating zero; the
// text that was kept. Nothing happens to an empty DST.
inline std::string_view copy_cut(std::span<char> dst, std::string_view src) {
    if (dst.empty())
        return {};
    std::size_t n = src.size() < dst.size() - 1 ? src.size() : dst.size() - 1;
    if (n)
        std::memcpy(dst.data(), src.data(), n);
    dst[n] = '\0';
    return {dst.data(), n};
}

} // namespace kavrin
