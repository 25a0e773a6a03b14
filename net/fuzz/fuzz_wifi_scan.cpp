// The output of `wpa_cli scan_results` and the tool's wpa_supplicant.conf:
// the scan parser, the block reader and the rewrite must stay within their
// buffers whatever the programs or a hand edit left there.
#include "net_internal.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    static const char saved[2][kv_wifi_ssid_size] = {"Home", "Cafe"};
    kv_wifi_ap aps[32];
    wifi_parse_scan(in, saved, aps);
    char names[16][kv_wifi_ssid_size];
    wifi_conf_ssids(in, names, 16);
    static char out[wifi_conf_read_size];
    if (in.size() < wifi_conf_read_size)
        wifi_conf_rewrite(in, "Home", "Cafe", "password1", out);
    return 0;
}
