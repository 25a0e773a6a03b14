// Feeds arbitrary datagrams to the message handler as if the kernel had sent
// them, together with what the handler reads about the device, which comes
// from the device itself and is just as much outside input: the disk's
// file-system identities (label, UUID) and an input device's capabilities.
//
// An input is parts joined by a line "====": the datagram, the identity
// list, then the capabilities ev, key, rel and abs. Missing parts are empty.
// The identity list and the capabilities are written into a small fixture
// tree that KAVRIN_FSPROBE and KAVRIN_SYSFS point at, in which the input
// devices of the seeds (one behind USB on PCI, one on a platform bus) share
// one capabilities directory.
//
// The handler writes the fixed paths /run/udev and /dev, so the target first
// moves into a mount namespace of its own with tmpfs over both, and keeps
// its fixtures there too, where nothing outlives the process. That needs
// root: without it the target exits 77 (a skip to ctest), or fails under CI.
#include "udevd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view separator = "\n====\n";
constexpr const char *fixture = "/run/kavrin-fuzz";
constexpr const char *sysfs = "/run/kavrin-fuzz/sys";
constexpr const char *caps_names[] = {"ev", "key", "rel", "abs"};

// Devices the parent walk can find: PATH relative to sysfs/devices, the
// subsystem its link names, and whether it is an input device whose
// capabilities are fuzzed.
struct fixture_device {
    const char *path;
    const char *subsystem;
    bool input;
};
constexpr fixture_device devices[] = {
    {"pci0000:00/0000:00:14.0", "pci", false},
    {"pci0000:00/0000:00:14.0/usb1/1-2", "usb", false},
    {"pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/input/input5", "input", true},
    {"pci0000:00/0000:00:02.0", "pci", false},
    {"pci0000:00/0000:00:02.0/drm/card0", "drm", false},
    {"platform/i8042", "platform", false},
    {"platform/i8042/serio0/input/input3", "input", true},
};

int fsprobe_fd = -1;
int caps_fd[4] = {-1, -1, -1, -1};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "udevd_message_fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            if (mkdir(path.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST)
                fail(path.c_str());
}

int open_fixture(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail(path.c_str());
    return fd;
}

void make_fixtures() {
    mkdirs(std::string(fixture) + "/caps");
    for (const fixture_device &d : devices) {
        std::string dir = std::string(sysfs) + "/devices/" + d.path;
        mkdirs(dir);
        close(open_fixture(dir + "/uevent"));
        std::string link = std::string("../../bus/") + d.subsystem;
        if (symlink(link.c_str(), (dir + "/subsystem").c_str()) != 0)
            fail("subsystem link");
        if (d.input && symlink("/run/kavrin-fuzz/caps", (dir + "/capabilities").c_str()) != 0)
            fail("capabilities link");
    }
    fsprobe_fd = open_fixture(std::string(fixture) + "/fsprobe");
    for (int i = 0; i < 4; i++)
        caps_fd[i] = open_fixture(std::string(fixture) + "/caps/" + caps_names[i]);
    setenv("KAVRIN_SYSFS", sysfs, 1);
    setenv("KAVRIN_FSPROBE", (std::string(fixture) + "/fsprobe").c_str(), 1);
}

void put(int fd, std::string_view text) {
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        fail("fixture write");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "udevd_message_fuzz: needs root for its mount namespace\n");
        std::exit(std::getenv("CI") ? 1 : 77);
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"))
        fail("private /run and /dev");
    make_fixtures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string_view parts[6];
    for (std::string_view &part : parts) {
        size_t cut = in.find(separator);
        part = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + separator.size());
    }
    put(fsprobe_fd, parts[1]);
    for (int i = 0; i < 4; i++)
        put(caps_fd[i], parts[2 + i]);

    std::string_view datagram = parts[0].substr(0, udevd::recv_buffer_size);
    static std::vector<char> monitor(udevd::monitor_size);
    udevd::handled h = udevd::handle_message(std::span<const char>(datagram), 0, monitor);
    if (!h.counted || h.monitor_len > udevd::monitor_size)
        abort();
    return 0;
}
