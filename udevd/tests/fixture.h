// Helpers shared by the daemon's tests: kernel-style datagrams, monitor
// message decoding, fixture sysfs trees and a private /run and /dev.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

// A datagram as the kernel sends it: "ACTION@DEVPATH", NUL, then each
// variable with its NUL. The header is taken from ACTION and DEVPATH.
std::string kernel_message(const std::vector<std::string> &vars);

// A decoded monitor message.
struct monitor_message {
    std::string prefix;
    uint32_t magic = 0; // as read in network byte order
    uint32_t header_size = 0, properties_off = 0, properties_len = 0;
    uint32_t subsystem_hash = 0, devtype_hash = 0; // network byte order
    uint32_t tag_hi = 0, tag_lo = 0;
    std::vector<std::string> properties;
    bool well_formed = false; // sizes agree and every entry is terminated
};
monitor_message decode_monitor(std::string_view bytes);

// Builds device directories below a sysfs root: each gets a uevent file and
// a subsystem link whose last component names its subsystem.
struct sysfs_tree {
    std::string root;
    // Makes ROOT/devices/PATH (and its parents) a device of SUBSYSTEM.
    void device(const std::string &path, const std::string &subsystem,
                const std::string &uevent = "") const;
    // Writes ROOT/devices/PATH (a plain file, parents created).
    void file(const std::string &path, const std::string &text) const;
};

// Mounts fresh tmpfs instances over /run and /dev in a mount namespace of
// this process's own, so that the fixed paths the daemon writes are private.
// Returns "" or what failed.
std::string private_run_and_dev();
void release_run_and_dev();

// Lines of a record file with its time line ("I:...") replaced by "I:".
std::vector<std::string> record_lines(const std::string &path);

// Where a symbolic link points, or "" when PATH is not one.
std::string link_target(const std::string &path);

} // namespace fixture
