// kavrin-udevd: replays the existing devices, reports, then handles the
// kernel's device events for ever.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "udevd.h"
#include "unique_fd.h"

namespace {

constexpr int receive_buffer = 1048576;

struct options {
    bool coldplug_only = false;
    bool foreground = false;
};

options parse_options(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--coldplug-only") == 0)
            o.coldplug_only = true;
        else if (strcmp(argv[i], "--foreground") == 0)
            o.foreground = true;
    }
    return o;
}

void prepare_directories() {
    udevd::mkdirs("/run/udev/data");
    udevd::mkdirs("/run/udev/tags");
    udevd::mkdirs("/run/udev/links");
    mkdir("/dev/char", 0755);
    mkdir("/dev/block", 0755);
}

// The uevent socket, bound to the kernel's group; the same socket sends the
// monitor messages to libudev's group, so the daemon never hears itself.
kavrin::unique_fd open_uevent_socket() {
    kavrin::unique_fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd) {
        perror("kavrin-udevd: netlink");
        return fd;
    }
    int size = receive_buffer;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    addr.nl_groups = udevd::kernel_group;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        perror("kavrin-udevd: bind");
        fd.reset();
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    options opt = parse_options(argc, argv);
    prepare_directories();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Before anything is triggered or bound: a second daemon would replay
    // every device and broadcast each event twice.
    kavrin::unique_fd lock(udevd::take_instance_lock());
    if (!lock) {
        if (errno == EWOULDBLOCK)
            fputs("kavrin-udevd: already running\n", stderr);
        else
            fprintf(stderr, "kavrin-udevd: %s: %s\n", udevd::lock_path, strerror(errno));
        return 1;
    }

    kavrin::unique_fd fd = open_uevent_socket();
    if (!fd)
        return 1;
    // A replay that exits is no running device manager; libudev must not
    // take it for one.
    kavrin::unique_fd control;
    if (!opt.coldplug_only) {
        control.reset(udevd::open_control_socket());
        if (!control) {
            fprintf(stderr, "kavrin-udevd: %s: %s\n", udevd::control_path, strerror(errno));
            return 1;
        }
    }

    int counter = 0;
    char devices[4096];
    snprintf(devices, sizeof devices, "%s/devices", udevd::sysfs_root());
    int triggered = udevd::trigger_tree(fd.get(), devices, 0, &counter);
    udevd::coldplug_wait(fd.get(), triggered, &counter);
    printf("kavrin-udevd: coldplug: %d device(s) triggered, %d event(s) handled\n", triggered,
           counter);
    if (opt.coldplug_only)
        return 0;

    if (!opt.foreground) {
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid > 0)
            return 0;
        setsid();
    }
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        if (udevd::serve(fd.get(), control.get(), 1000) < 0)
            sleep(1);
    }
}
