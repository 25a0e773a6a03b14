/*
 * Builds the inputs the daemon's tests feed in and reads back what it leaves behind. A list of
 * variables becomes a kernel-style datagram, and a monitor message is taken apart again without
 * using the daemon's own code. The mount helpers keep one piece of state, a flag that the process
 * already has its own mount namespace; later calls just add new tmpfs mounts, which the release
 * call detaches.
 */
#include "fixture.h"

#include "testsupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fixture {

// If ACTION or DEVPATH occurs twice, the last one goes into the header, while both stay in the
// body. A missing one leaves its side of the "@" empty.
std::string kernel_message(const std::vector<std::string> &vars) {
    std::string action, devpath;
    for (const auto &v : vars) {
        if (v.rfind("ACTION=", 0) == 0)
            action = v.substr(7);
        else if (v.rfind("DEVPATH=", 0) == 0)
            devpath = v.substr(8);
    }
    std::string msg = action + "@" + devpath;
    msg.push_back('\0');
    for (const auto &v : vars) {
        msg += v;
        msg.push_back('\0');
    }
    return msg;
}

monitor_message decode_monitor(std::string_view bytes) {
    monitor_message m;
    if (bytes.size() < 40)
        return m;
    // Copies the bytes because a view's data need not be aligned for a 32-bit load.
    auto word = [&](size_t at) {
        uint32_t v;
        memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    m.prefix.assign(bytes.data(), strnlen(bytes.data(), 8));
    // The magic and the two hashes are swapped from network order; the sizes and tag words stay in
    // host order.
    m.magic = ntohl(word(8));
    m.header_size = word(12);
    m.properties_off = word(16);
    m.properties_len = word(20);
    m.subsystem_hash = ntohl(word(24));
    m.devtype_hash = ntohl(word(28));
    m.tag_hi = word(32);
    m.tag_lo = word(36);
    // The length is widened first, so a huge value cannot wrap the sum round to a matching size.
    if (m.properties_off != 40 || 40 + static_cast<size_t>(m.properties_len) != bytes.size())
        return m;
    std::string_view body = bytes.substr(40);
    while (!body.empty()) {
        // An unterminated tail keeps the entries before it but leaves well_formed false.
        size_t nul = body.find('\0');
        if (nul == std::string_view::npos)
            return m;
        m.properties.emplace_back(body.substr(0, nul));
        body.remove_prefix(nul + 1);
    }
    m.well_formed = true;
    return m;
}

void sysfs_tree::device(const std::string &path, const std::string &subsystem,
                        const std::string &uevent) const {
    std::string dir = root + "/devices/" + path;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root + "/class/" + subsystem);
    ts::write_file(dir + "/uevent", uevent);
    std::error_code ec;
    // create_symlink throws if the name exists, so a repeated call for the same device needs the
    // old link gone.
    std::filesystem::remove(dir + "/subsystem", ec);
    std::filesystem::create_symlink(root + "/class/" + subsystem, dir + "/subsystem");
}

void sysfs_tree::file(const std::string &path, const std::string &text) const {
    std::string full = root + "/devices/" + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    ts::write_file(full, text);
}

std::string private_run_and_dev() {
    static bool unshared = false;
    if (!unshared) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + strerror(errno);
        // Without private propagation the tmpfs mounts could spread back to the namespace this one
        // was copied from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("make-rprivate: ") + strerror(errno);
        unshared = true;
    }
    for (const char *dir : {"/run", "/dev"})
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return std::string("mount tmpfs ") + dir + ": " + strerror(errno);
    return "";
}

void release_run_and_dev() {
    // A lazy detach works even while files below are still open.
    umount2("/dev", MNT_DETACH);
    umount2("/run", MNT_DETACH);
}

std::vector<std::string> record_lines(const std::string &path) {
    std::vector<std::string> lines;
    auto text = ts::read_file(path);
    if (!text)
        return lines;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        std::string line = text->substr(start, end - start);
        // The time differs from run to run, so it is cut to let tests compare whole records.
        if (line.rfind("I:", 0) == 0)
            line = "I:";
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string link_target(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no NUL, so the string is built from the returned length.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

} // namespace fixture
