// Helpers shared by the kavrin-net sources and their unit tests: the
// settings store, the kernel control files, the parsers behind the checks
// and the generated texts. Not part of the panel's interface.
#pragma once

#include "kv_net.h"

#include "../common/copy_cut.h"
#include "../common/unique_fd.h"

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

// Limits of the settings store and the files it reads.
inline constexpr size_t conf_dir_max = 199;       // characters of KAVRIN_NETCTL_DIR used
inline constexpr size_t conf_path_size = 300;     // "%s/%s" paths
inline constexpr size_t conf_buf_size = 4096;     // network.conf is read up to 4095 bytes
inline constexpr size_t conf_copy_max = 4395;     // bytes kept when network.conf is rewritten
inline constexpr size_t netctl_read_size = 2048;  // /proc/net/netctl is read up to 2047 bytes
inline constexpr size_t proc_read_size = 4096;    // the other /proc files, up to 4095 bytes
inline constexpr size_t proxy_value_size = 200;   // each proxy value, up to 199 characters
inline constexpr size_t proxy_text_size = 1400;   // each generated proxy file, up to 1399 bytes
inline constexpr size_t hosts_read_size = 2048;   // /etc/hosts is read up to 2047 bytes
inline constexpr size_t hosts_line_max = 299;     // characters of one /etc/hosts line
inline constexpr size_t hosts_rebuilt_max = 399;  // characters of one rebuilt line
inline constexpr size_t hosts_text_max = 2399;    // bytes of the rebuilt /etc/hosts
inline constexpr size_t machine_read_size = 4096; // machine.conf is read up to 4095 bytes

inline constexpr const char *apt_proxy_path = "/etc/apt/apt.conf.d/95kavrin-proxy";
inline constexpr const char *shell_proxy_path = "/etc/profile.d/kavrin-proxy.sh";
inline constexpr const char *hostname_path = "/etc/hostname";
inline constexpr const char *hosts_path = "/etc/hosts";

inline constexpr const char *network_conf_header =
    "# kavrin-net：網路設定（由「網路」設定程式或 kavrin-net 寫入，開機時套用；見 "
    "docs/NETWORK.md）\n";

using kavrin::copy_cut;
// Formats into MSG, cut to fit; nothing when MSG is empty.
void say(std::span<char> msg, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vsay(std::span<char> msg, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
// Milliseconds of the monotonic clock, for the bounded waits.
long monotonic_ms();
// KV_NET_OK when running as root, else KV_NET_NEED_ROOT.
int need_root();

// Settings store.
const char *conf_dir();
// "%s/%s" of the settings directory and NAME; false when it does not fit.
bool conf_path(std::string_view name, std::span<char> out);
const char *slurp(const char *path, std::span<char> buf);
void conf_load(std::span<char, conf_buf_size> buf);
// The value of KEY in TEXT (first line wins), cut to DST; 1 when found.
int conf_get(std::string_view text, std::string_view key, std::span<char> dst);
// Rewrites TEXT (a network.conf) without KEY's line and, when VALUE is not
// empty, with "KEY=VALUE" at the end. The result holds no header.
size_t conf_rewrite(std::string_view text, std::string_view key, std::string_view value,
                    std::span<char> out);
// One key of network.conf and its new value; an empty value removes it.
struct conf_change {
    std::string_view key;
    std::string_view value;
};

// The settings directory's lock, held for the whole of one operation so
// that its read-change-write of the files in it cannot interleave with
// another run's. Taking it removes the temporary files that interrupted
// writes left behind. Holders nest: an inner one shares the outer lock.
class conf_lock {
  public:
    conf_lock();
    ~conf_lock();
    conf_lock(const conf_lock &) = delete;
    conf_lock &operator=(const conf_lock &) = delete;
};

// 0 when CHANGES can be saved: network.conf can be read whole and the
// result is no longer than what is read back. Else KV_NET_REFUSED, with
// the explanation in MSG.
int conf_fits(std::span<const conf_change> changes, std::span<char> msg);
// Saves CHANGES in one atomic rewrite of network.conf (under the lock);
// 0, or -1 when nothing was saved.
int conf_update(std::span<const conf_change> changes);
int conf_set(std::string_view key, std::string_view value);
// The explanation of a settings file that cannot be rewritten whole.
void say_too_long(std::span<char> msg, std::string_view file, size_t limit);
int write_file_atomic(const char *path, std::string_view text, mode_t mode);

// The status snapshot.
// A route netlink socket whose receives give up after the netlink time
// limit; not open when the socket could not be made (errno tells why).
kavrin::unique_fd nl_open();
// The card that the summary and the connectivity test speak of: the managed
// card, else the first one that is not the loopback; nullptr when there is
// none.
const kv_net_if *reported_card(const kv_net &net);

// Kernel control files.
// The path of one of the kernel's own control files (netctl, nic_info,
// resolv.conf).
bool netctl_path(std::string_view name, std::span<char> out);
int ctl_cmd(std::string_view command);
// Reads /proc/net/netctl; empty text when unreadable.
std::string_view netctl_read(std::span<char> buf);

// Parsers behind the checks.
bool parse_v4(std::string_view text, uint32_t *out); // network byte order
int split_addr(std::string_view text, uint32_t *addr, int *prefix, std::span<char> msg);
int split_v6(std::string_view text, unsigned char addr[16], int *prefix, std::span<char> msg);
int check_dns_list(std::span<const std::string_view> dns, std::span<char> msg);
int check_search(std::string_view input, std::span<char> normalised, std::span<char> msg);
int proxy_url_ok(std::string_view url, std::span<char> msg);
uint32_t prefix_mask(int prefix); // host byte order

// Generated texts; each returns its length.
size_t proxy_apt_text(const kv_net_proxy &p, std::span<char> out);
size_t proxy_shell_text(const kv_net_proxy &p, std::span<char> out);
int proxy_write_files(const kv_net_proxy *p);
// /etc/hosts with OLD_NAME replaced by NEW_NAME in every name field; -1 when
// the text does not fit the limits above (then the file is left alone).
long hosts_rename_text(std::string_view text, std::string_view old_name, std::string_view new_name,
                       std::span<char> out);
size_t machine_conf_text(std::string_view text, std::string_view name, std::span<char> out);

// Wi-Fi.
inline constexpr size_t wifi_conf_read_size = 8192; // wpa_supplicant.conf, up to 8191 bytes
inline constexpr const char *wifi_conf_head =
    "ctrl_interface=/run/wpa_supplicant\nupdate_config=0\n";

// Runs PROGRAM (looked up in the fixed program folders) with ARGS, its
// standard output and error collected into BUF (the rest read and thrown
// away), for at most SECONDS; then it is killed with SIGKILL. The exit
// status, or -1 when it could not be started or was killed.
int run_capture(std::span<const char *const> argv, std::span<char> buf, int seconds);
int wifi_check_ssid(std::string_view ssid, std::span<char> msg);
int wifi_check_psk(std::string_view psk, std::span<char> msg);
// wpa_supplicant.conf TEXT without the blocks of FORGET and ADD and, when ADD
// is given, with ADD's block (PSK empty: an open network) at the end. The
// length, or -1 when the result would not fit OUT.
long wifi_conf_rewrite(std::string_view text, std::string_view forget, std::string_view add,
                       std::string_view psk, std::span<char> out);
// The SSIDs of TEXT's blocks, at most MAX.
int wifi_conf_ssids(std::string_view text, char (*names)[kv_wifi_ssid_size], int max);
// Networks of `wpa_cli scan_results` output, one entry per SSID with its
// strongest signal; SAVED names the SSIDs of the configuration file.
int wifi_parse_scan(std::string_view text, std::span<const char[kv_wifi_ssid_size]> saved,
                    std::span<kv_wifi_ap> out);

// Connectivity test.
inline constexpr size_t icmp_echo_size = 16;
inline constexpr size_t dns_query_max = 300;
// The Internet checksum of DATA (big-endian 16-bit words).
uint16_t inet_checksum(std::span<const unsigned char> data);
void icmp_echo(uint16_t sequence, unsigned char (&out)[icmp_echo_size]);
// An A query for HOST with ID; its length, or 0 when HOST cannot be asked
// for (an empty or too long label, or a query over the limit).
size_t dns_query(std::string_view host, uint16_t id, std::span<unsigned char> out);
// The first IPv4 address of a reply's answers (network byte order); false
// when it holds none.
bool dns_answer(std::span<const unsigned char> reply, uint32_t *addr);
// The status code of an HTTP reply's start, 0 when it is none.
int http_status(std::string_view reply);
