// kavrin-udevd: the device manager's records and operations.
//
// The daemon turns each kernel uevent into a per-device record under
// /run/udev/data, tag markers under /run/udev/tags, symbolic links under /dev
// and a libudev monitor message on netlink group 2. Everything here works on
// fixed-size records; the sizes are part of what libudev clients and the
// kernel see, so they are named constants rather than incidental buffers.
//
// Two inputs can be moved for tests and for machines whose kernel lacks them:
//   KAVRIN_SYSFS    root of sysfs (default "/sys"); device paths, the parent
//                   walk and coldplug's tree all live below it.
//   KAVRIN_FSPROBE  the kernel's file-system identity list (default
//                   "/proc/fsprobe").
// An unset or empty variable means the default. The paths the daemon writes
// (/run/udev and /dev) never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace udevd {

// Limits of one parsed kernel message.
inline constexpr int max_env = 64;
inline constexpr size_t env_entry_size = 320; // entries of at most 319 bytes
inline constexpr size_t action_size = 16;
inline constexpr size_t devpath_size = 4096;
inline constexpr size_t subsystem_size = 64;
inline constexpr size_t devtype_size = 64;
inline constexpr size_t devname_size = 128;

// Limits of the derived property set.
inline constexpr int max_props = 48;
inline constexpr size_t prop_size = 160;
inline constexpr int max_tags = 8;
inline constexpr size_t tag_size = 32;
inline constexpr int max_links = 8;
inline constexpr size_t link_size = 4096;

inline constexpr size_t syspath_size = 4104; // "/sys" + devpath
inline constexpr size_t db_name_size = 96;
inline constexpr size_t sysfs_path_size = 4096; // find_parent's result
inline constexpr size_t recv_buffer_size = 16384;

// The libudev monitor message: a 40-byte header and at most 7168 bytes of
// NUL-terminated KEY=VALUE strings.
inline constexpr size_t monitor_header_size = 40;
inline constexpr size_t monitor_props_max = 7168;
inline constexpr size_t monitor_env_budget = 6656;
inline constexpr size_t monitor_prop_budget = 6655;
inline constexpr size_t monitor_size = monitor_header_size + monitor_props_max;
inline constexpr uint32_t monitor_magic = 0xfeedcafe;
inline constexpr uint32_t kernel_group = 1;
inline constexpr uint32_t monitor_group = 2;

// One parsed kernel message.
struct uev {
    char action[action_size];
    char devpath[devpath_size];
    char subsystem[subsystem_size];
    char devtype[devtype_size];
    char devname[devname_size];
    int32_t major;
    int32_t minor;
    bool has_devnum;
    char env[max_env][env_entry_size];
    int env_count;
};

// What the daemon derives for one event.
struct props {
    char properties[max_props][prop_size];
    int prop_count;
    char tags[max_tags][tag_size];
    int tag_count;
    char links[max_links][link_size];
    int link_count;
};

// Copies SRC into DST of SIZE bytes, cut at SIZE - 1 and always terminated.
void set_text(char *dst, size_t size, std::string_view src);
// snprintf for fixed-size fields, where cutting the text is intended.
void cut_printf(char *dst, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Where sysfs and the file-system identity list are read from (see above).
const char *sysfs_root();
const char *fsprobe_path();

// One read of at most SIZE - 1 bytes, trailing newlines and spaces removed.
// Returns the remaining length, or -1 when the file can't be opened or read.
int slurp(const char *path, char *buf, size_t size);

void addp(props &p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void addlink(props &p, const char *format, ...) __attribute__((format(printf, 2, 3)));
void addtag(props &p, std::string_view tag);

// Parses one datagram (without its sender check). False when it is not an
// event: no at-sign, no variables after the header, no action or devpath.
bool parse_event(std::span<const char> data, uev &e);

// "/sys" (or KAVRIN_SYSFS) followed by devpath, cut to syspath_size - 1.
void make_syspath(const uev &e, char (&out)[syspath_size]);

// The device id that names its record and tag markers.
void db_name(const uev &e, const char *syspath, char (&out)[db_name_size]);

// The hash that libudev's socket filter compares against the header fields.
uint32_t monitor_hash(std::string_view s);

// Builds the monitor message into OUT (at least monitor_size bytes) and
// returns its length. WITH_PROPS adds the derived properties, DEVLINKS (the
// links' /dev paths, separated by spaces), TAGS and USEC_INITIALIZED after
// the kernel's variables.
size_t build_monitor(const uev &e, const props &p, bool with_props, std::span<char> out);

// File-system operations on the fixed paths.
void mkdirs(const char *path);
void make_link(const char *target, const char *name);
void store_device(const uev &e, const char *syspath, const props &p);
void remove_device(const uev &e, const char *syspath);

// Classification of a new or changed device.
int find_parent(const char *path, const char *subsystem, char (&out)[sysfs_path_size]);
void parse_caps(const char *path, uint64_t *words, int n);
void classify(const uev &e, const char *syspath, props &p);

// One received datagram: whether it counts as handled (only the kernel's do)
// and the monitor message to broadcast, if any.
struct handled {
    bool counted;
    size_t monitor_len;
};
handled handle_message(std::span<const char> data, uint32_t sender_port, std::span<char> monitor);

// Handles messages on the uevent socket until none arrives within
// TIMEOUT_MS. Returns how many were handled, or -1 after a receive error.
int drain(int fd, int timeout_ms, int *counter);

// Writes "add" into every uevent file below DIR (16 levels at most), handling
// the kernel's answers as it goes. Returns the number of successful writes.
int trigger_tree(int fd, const char *dir, int depth, int *counter);

// One daemon at a time: the running one holds an exclusive lock on this
// file for its whole life (the kernel drops it when the process ends, so a
// crash leaves nothing stale behind), and a second start gives up before it
// touches anything.
inline constexpr char lock_path[] = "/run/udev/kavrin-udevd.lock";
// libudev takes the existence of this socket to mean that a device manager
// is running, and only then listens to its broadcasts.
inline constexpr char control_path[] = "/run/udev/control";
inline constexpr int control_backlog = 16;

// Takes the instance lock. Returns the descriptor that holds it, or -1 with
// errno EWOULDBLOCK when another daemon holds it, or another error.
int take_instance_lock();
// Replaces whatever is left at control_path with a listening unix socket.
// Only the holder of the instance lock may call this. Returns the socket,
// or -1 with errno.
int open_control_socket();
// Accepts and closes every pending connection on the control socket: it
// only has to exist and answer.
void answer_control(int control_fd);
// One round of the daemon loop: waits at most TIMEOUT_MS for a kernel
// message or a control connection and handles what came. Returns drain's
// result (-1 after a receive error), or 0.
int serve(int uevent_fd, int control_fd, int timeout_ms);

// Coldplug's wait for the kernel's answers: drain(fd, 100) while fewer than
// TRIGGERED were handled, at most 50 times. Returns the number of rounds.
int coldplug_wait(int fd, int triggered, int *counter);

} // namespace udevd
