// Translation files come from the data directory, which a user or an image
// builder may have edited: the parser must take any bytes.
#include "i18n.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view file(reinterpret_cast<const char *>(data), size);
    std::vector<tr_entry> out;
    tr_parse(file, &out);
    std::string sig;
    for (const tr_entry &e : out) {
        // Whatever was taken keeps the key's conversions.
        std::string ks, ts;
        if (!conversions(e.key, &ks) || !conversions(e.text, &ts) || ks != ts)
            __builtin_trap();
    }
    conversions(file, &sig);
    return 0;
}
