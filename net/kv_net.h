// The operations of kavrin-net: network status, configuration, validation,
// proxy settings and the boot-time apply. The command line (main.cpp) and
// the desktop's network panel are thin callers of these functions.
//
// Every operation returns one of the error codes below and never prints or
// exits. Checks that explain a refusal write one Traditional Chinese
// sentence into the caller's message buffer (an empty span writes nothing).
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

// Error codes shared by every operation; kv_net_strerror gives their texts.
enum kv_net_code {
    KV_NET_OK = 0,
    KV_NET_USAGE = 1,
    KV_NET_NO_IF = 2,
    KV_NET_NEED_ROOT = 3,
    KV_NET_INVALID = 4,
    KV_NET_NO_WIFI = 5,
    KV_NET_REFUSED = 6,
    KV_NET_TEST_FAILED = 7,
};

// Sizes of the snapshot's fixed texts and tables; they are part of what the
// reports can show, so they stay as they are.
inline constexpr int kv_net_max_ifs = 8;
inline constexpr int kv_net_max_dns = 4;
inline constexpr int kv_net_max_if_ipv6 = 4;

struct kv_net_if {
    char name[16];
    int type; // 0 loopback, 1 ethernet, 2 wifi
    char mac[20];
    int admin_up;
    int link;
    int managed;
    char mode[8]; // "none", "dhcp" or "static"
    int has_ipv4;
    char address[16];
    int prefix;
    char netmask[16];
    char gateway[16];
    int ipv6_count;
    char ipv6[kv_net_max_if_ipv6][52];
    char gateway6[48];
    char driver[64];
};

struct kv_net {
    int count;
    kv_net_if ifs[kv_net_max_ifs];
    int dns_count;
    char dns[kv_net_max_dns][48];
    char dns_mode[8];
    char hostname[67];
    int ipv6_on;
    char ipv6_mode[8];
    char ipv6_addr[52];
    char ipv6_gw[48];
    char search[96];
    char dhcp_server[16];
    int lease_secs;
    int lease_age;
    char wifi[64];
};

struct kv_net_proxy {
    char http[200];
    char https[200];
    char no_proxy[200];
    int enabled;
};

const char *kv_net_strerror(int code);

// Status (snapshot, reports, one-line summary).
// One snapshot of the machine's network state; KV_NET_REFUSED when the
// kernel lists no interface. Allocates nothing.
int kv_net_status(kv_net *out);
kv_net_if *kv_net_find(kv_net *net, std::string_view name);
// A one-line summary of the managed card for the panel: 0 not connected,
// 1 wired connection, 2 Wi-Fi connection. TR, when given, translates each
// status word.
int kv_net_summary_tr(std::span<char> buf, const char *(*tr)(const char *));
int kv_net_summary(std::span<char> buf);
// S as a JSON string (control bytes as \u00XX, UTF-8 passed through).
void jstr(FILE *out, std::string_view s);
// The reports of `kavrin-net status`: Traditional Chinese text, and one
// line of JSON.
void kv_net_report_text(FILE *out, const kv_net &net, const kv_net_proxy &proxy);
void kv_net_report_json(FILE *out, const kv_net &net, const kv_net_proxy &proxy);

// Validation. Each returns 0 or KV_NET_INVALID with one message.
int kv_net_check_static(std::string_view address, std::string_view gateway,
                        std::span<const std::string_view> dns, std::span<char> msg);
// The DNS list alone (at most 3 unicast IPv4 servers, no repeats).
int kv_net_check_dns(std::span<const std::string_view> dns, std::span<char> msg);
int kv_net_check_ipv6(std::string_view address, std::string_view gateway, std::span<char> msg);
int kv_net_check_hostname(std::string_view name, std::span<char> msg);
int kv_net_check_search(std::string_view domains, std::span<char> msg);
int kv_net_proxy_check(std::string_view http, std::string_view https, std::string_view no_proxy,
                       std::span<char> msg);

// Configuration. An empty gateway means none; an empty DNS list means
// automatic DNS. A change whose settings could not be saved whole is not
// made (KV_NET_REFUSED, explained in MSG).
int kv_net_set_admin(std::string_view name, bool up, std::span<char> msg = {});
int kv_net_dhcp(std::string_view name, std::span<char> msg = {});
int kv_net_static(std::string_view name, std::string_view address, std::string_view gateway,
                  std::span<const std::string_view> dns, std::span<char> msg = {});
int kv_net_set_dns(std::span<const std::string_view> dns, std::span<char> msg = {});
int kv_net_set_search(std::string_view domains, std::span<char> msg);
int kv_net_ipv6(std::string_view mode, std::span<char> msg = {});
int kv_net_ipv6_static(std::string_view name, std::string_view address, std::string_view gateway,
                       std::span<char> msg);
// Sets the host name and renames it in /etc/hostname, /etc/hosts and
// machine.conf.
int kv_net_set_hostname(std::string_view name, std::span<char> msg = {});
// Rebuilds the saved state at boot; with nothing saved it changes nothing.
int kv_net_apply();

// Proxy: kept in network.conf and written out for APT and login shells.
// Empty addresses turn the proxy off.
int kv_net_proxy_get(kv_net_proxy *out);
int kv_net_proxy_set(std::string_view http, std::string_view https, std::string_view no_proxy,
                     std::span<char> msg);

// Wi-Fi, through the kernel's Wi-Fi card, wpa_supplicant and wpa_cli. Each
// operation writes one human-readable result into MSG.
inline constexpr int kv_wifi_ssid_size = 64;

struct kv_wifi_ap {
    char ssid[kv_wifi_ssid_size];
    int signal; // 0-100
    int secured;
    int saved; // the SSID is in the tool's wpa_supplicant.conf
};

// KV_NET_OK with the card's name, or KV_NET_NO_WIFI saying what is missing.
int kv_wifi_available(std::span<char> msg);
// The SSIDs saved in wpa_supplicant.conf, at most MAX; 0 when unreadable.
int kv_wifi_saved(char (*names)[kv_wifi_ssid_size], int max);
// Scans; the number of networks found, or a negative error code.
int kv_wifi_list(std::span<kv_wifi_ap> out, std::span<char> msg);
// Joins SSID; an empty PSK means an open network.
int kv_wifi_connect(std::string_view ssid, std::string_view psk, std::span<char> msg);
int kv_wifi_disconnect(std::span<char> msg);
int kv_wifi_forget(std::string_view ssid, std::span<char> msg);

// The connectivity test: card and address, router, name resolution, a web
// server, stopping at the first broken link.
struct kv_net_test_step {
    char name[48];
    int ok; // 1 passed, 0 failed, -1 not decided
    int ms;
    char detail[200];
};

struct kv_net_test_report {
    kv_net_test_step steps[6];
    int count;
    int ok; // 1 only when the whole path works
    char summary[240];
};

// Tested when the caller names no host.
inline constexpr const char *kv_net_test_default_host = "example.com";

// KV_NET_OK when the web server answered, KV_NET_TEST_FAILED when the test
// stopped at a broken link; OUT is always filled.
int kv_net_test(kv_net_test_report *out, std::string_view host);
