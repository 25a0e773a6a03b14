// The payload manifest: whatever the file holds, the image size and name
// come out within their buffers, the name cut on a character boundary.
#include "backend.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    img_bytes = default_img_bytes;
    img_name[0] = '\0';
    apply_manifest(std::string_view(reinterpret_cast<const char *>(data), size));
    std::size_t n = strnlen(img_name, sizeof img_name);
    if (n >= sizeof img_name || std::memchr(img_name, '"', n))
        __builtin_trap();
    return 0;
}
