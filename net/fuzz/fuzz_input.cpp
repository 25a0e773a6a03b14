// Every parser that takes outside text: the value checks, the settings
// file reader and rewriter, and the /etc/hosts and machine.conf rewrites. Each must stay
// within its buffers whatever the input.
#include "net_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t cut = in.find('\n');
    std::string_view a = in.substr(0, cut);
    std::string_view b = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    char msg[256];
    std::string_view dns[] = {a, b};
    kv_net_check_static(a, b, dns, msg);
    kv_net_check_ipv6(a, b, msg);
    kv_net_check_hostname(a, msg);
    kv_net_check_search(in, msg);
    kv_net_proxy_check(a, b, in, msg);
    char value[64];
    conf_get(in, a, value);
    static char out[conf_copy_max + 1024];
    if (in.size() < conf_buf_size)
        conf_rewrite(in, a, b, out);
    static char hosts[hosts_text_max + 1];
    if (in.size() < hosts_read_size && a.size() < 80 && !a.empty())
        hosts_rename_text(b, a, "new-name", hosts);
    // machine.conf is read as a C string, and the name has passed the check.
    static char machine[machine_read_size + 128];
    std::string_view machine_text = b.substr(0, b.find('\0'));
    if (machine_text.size() < machine_read_size && kv_net_check_hostname(a, msg) == KV_NET_OK)
        machine_conf_text(machine_text, a, machine);
    return 0;
}
