// Feeds arbitrary datagrams to the message handler as if the kernel had sent
// them. The handler writes the fixed paths /run/udev and /dev, so the target
// first moves into a mount namespace of its own with tmpfs over both, and
// refuses to run where it cannot (it needs root for that).
#include "udevd.h"

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/mount.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755")) {
        perror("udevd_message_fuzz: private /run and /dev");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > udevd::recv_buffer_size)
        size = udevd::recv_buffer_size;
    static std::vector<char> monitor(udevd::monitor_size);
    udevd::handled h = udevd::handle_message(
        std::span<const char>(reinterpret_cast<const char *>(data), size), 0, monitor);
    if (!h.counted || h.monitor_len > udevd::monitor_size)
        abort();
    return 0;
}
