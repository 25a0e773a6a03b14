// A DNS reply as any server on the network may send it, and the status
// line of a web server: the answer walk and the status reader must stay
// within the packet whatever its counts, labels and pointers say.
#include "net_internal.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t addr;
    dns_answer(std::span<const unsigned char>(data, size), &addr);
    http_status(std::string_view(reinterpret_cast<const char *>(data), size));
    unsigned char query[dns_query_max];
    dns_query(std::string_view(reinterpret_cast<const char *>(data), size), 1, query);
    return 0;
}
