// A libudev client, the way the compositor's input stack uses the library:
//   libudev_client monitor SUBSYSTEM TAG COUNT   receive COUNT devices
//   libudev_client device SYSPATH                read one device
//   libudev_client enumerate TAG                 list the devices with TAG
// An empty SUBSYSTEM or TAG installs no such filter. Each device is printed
// as "device ACTION SUBSYSTEM SYSPATH", its "prop KEY=VALUE" lines, "link"
// lines, "has-tag" lines for the tags it has, and "end".
#include <libudev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

const char *const known_tags[] = {"seat", "master-of-seat", "uaccess"};

void print_device(udev_device *d) {
    const char *action = udev_device_get_action(d);
    const char *subsystem = udev_device_get_subsystem(d);
    printf("device %s %s %s\n", action ? action : "-", subsystem ? subsystem : "-",
           udev_device_get_syspath(d));
    udev_list_entry *e;
    udev_list_entry_foreach(e, udev_device_get_properties_list_entry(d)) {
        const char *v = udev_list_entry_get_value(e);
        printf("prop %s=%s\n", udev_list_entry_get_name(e), v ? v : "");
    }
    udev_list_entry_foreach(e, udev_device_get_devlinks_list_entry(d)) {
        printf("link %s\n", udev_list_entry_get_name(e));
    }
    for (const char *tag : known_tags)
        if (udev_device_has_tag(d, tag))
            printf("has-tag %s\n", tag);
    printf("end\n");
    fflush(stdout);
}

int monitor(udev *u, const char *subsystem, const char *tag, int count) {
    udev_monitor *m = udev_monitor_new_from_netlink(u, "udev");
    if (!m)
        return 2;
    if (*subsystem && udev_monitor_filter_add_match_subsystem_devtype(m, subsystem, nullptr) < 0)
        return 2;
    if (*tag && udev_monitor_filter_add_match_tag(m, tag) < 0)
        return 2;
    if (udev_monitor_enable_receiving(m) < 0)
        return 2;
    printf("ready\n");
    fflush(stdout);
    pollfd pfd{udev_monitor_get_fd(m), POLLIN, 0};
    int status = 0;
    for (int got = 0; got < count;) {
        if (poll(&pfd, 1, 30000) <= 0) {
            status = 3;
            break;
        }
        udev_device *d = udev_monitor_receive_device(m);
        if (!d)
            continue;
        print_device(d);
        udev_device_unref(d);
        ++got;
    }
    udev_monitor_unref(m);
    return status;
}

} // namespace

int run(udev *u, int argc, char **argv) {
    if (argc < 3)
        return 2;
    if (strcmp(argv[1], "monitor") == 0 && argc == 5)
        return monitor(u, argv[2], argv[3], atoi(argv[4]));
    if (strcmp(argv[1], "device") == 0) {
        udev_device *d = udev_device_new_from_syspath(u, argv[2]);
        if (!d)
            return 1;
        printf("initialized %d\n", udev_device_get_is_initialized(d));
        print_device(d);
        udev_device_unref(d);
        return 0;
    }
    if (strcmp(argv[1], "enumerate") == 0) {
        udev_enumerate *en = udev_enumerate_new(u);
        udev_enumerate_add_match_tag(en, argv[2]);
        udev_enumerate_scan_devices(en);
        udev_list_entry *e;
        udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en)) {
            printf("%s\n", udev_list_entry_get_name(e));
        }
        udev_enumerate_unref(en);
        return 0;
    }
    return 2;
}

int main(int argc, char **argv) {
    udev *u = udev_new();
    if (!u)
        return 2;
    int status = run(u, argc, argv);
    udev_unref(u);
    return status;
}
