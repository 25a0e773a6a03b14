// The private world the daemon's tests and its benchmark run in: root of a
// new user namespace (mapped to host uid 100000) with its own network and
// mount namespaces, a fresh sysfs and tmpfs over /run and /dev. There the
// kernel's device events are those of the namespace's own network devices
// only, and the host's uevent files refuse writes.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

namespace private_world {

inline constexpr unsigned host_id = 100000;

inline bool write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// The parent's part once the child has unshared: map its ids onto host_id.
inline bool write_id_maps(pid_t child) {
    std::string proc = "/proc/" + std::to_string(child);
    std::string map = "0 " + std::to_string(host_id) + " 65536\n";
    return write_text(proc + "/uid_map", map) && write_text(proc + "/gid_map", map);
}

// The child's part once its maps exist: become the namespace's root and
// mount its private /sys, /run and /dev. Null when all went well, else the
// step that failed, with errno telling why.
inline const char *enter() {
    if (setresgid(0, 0, 0) != 0)
        return "setresgid";
    setgroups(0, nullptr);
    if (setresuid(0, 0, 0) != 0)
        return "setresuid";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "make-rprivate";
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return "mount sysfs";
    // Keep a handle on the host's /dev to bind /dev/null from it once the
    // private /dev hides it.
    int old_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_dev < 0)
        return "open /dev";
    for (const char *dir : {"/run", "/dev"})
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
            int why = errno;
            close(old_dev);
            errno = why;
            return dir[1] == 'r' ? "mount tmpfs /run" : "mount tmpfs /dev";
        }
    int null = open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (null >= 0)
        close(null);
    std::string source = "/proc/self/fd/" + std::to_string(old_dev) + "/null";
    bool bound = mount(source.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
    int why = errno;
    close(old_dev);
    errno = why;
    return bound ? nullptr : "bind /dev/null";
}

} // namespace private_world
