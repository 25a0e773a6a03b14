// Events per second through the message handler, against a minimal loop
// that makes the same file-system calls with nothing else around them (the
// limit of a design that rewrites every record, marker and link per event).
//
//   udevd-handler-bench handler|minimal ROUNDS SYSFS_FIXTURE
//   udevd-handler-bench receiver
//
// Each round is eight events: a graphics card, a keyboard, a file system and
// a network interface are added, then removed. Run it where /run and /dev
// are private (the benchmark script uses a mount namespace with tmpfs); the
// script builds the fixture tree.
#include "udevd.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The first two entries must be ACTION and DEVPATH, in that order: the offsets 7 and 8 skip
// "ACTION=" and "DEVPATH=". The result is a header such as "add@/devices/virtual/net/d0", then
// every variable, each ended by a zero byte.
std::string message(const std::vector<std::string> &vars) {
    std::string msg = vars[0].substr(7) + "@" + vars[1].substr(8);
    // Appended as a character, because adding the literal "\0" as a C string would add nothing.
    msg.push_back('\0');
    for (const auto &v : vars) {
        msg += v;
        msg.push_back('\0');
    }
    return msg;
}

std::vector<std::string> events() {
    const std::string card = "DEVPATH=/devices/pci0000:00/0000:00:02.0/drm/card0";
    const std::string kbd =
        "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/input/input5/event5";
    const std::string disk = "DEVPATH=/devices/pci0000:00/0000:00:17.0/ata1/block/sda/sda1";
    const std::string net = "DEVPATH=/devices/virtual/net/d0";
    std::vector<std::string> out;
    // The action is the outer loop, so all four devices exist together before the first is
    // removed. make_plan() follows the same order.
    for (const char *action : {"ACTION=add", "ACTION=remove"}) {
        out.push_back(message({action, card, "SUBSYSTEM=drm", "DEVNAME=dri/card0",
                               "DEVTYPE=drm_minor", "MAJOR=226", "MINOR=0", "SEQNUM=1"}));
        out.push_back(message({action, kbd, "SUBSYSTEM=input", "DEVNAME=input/event5", "MAJOR=13",
                               "MINOR=69", "SEQNUM=2"}));
        out.push_back(message({action, disk, "SUBSYSTEM=block", "DEVNAME=sda1", "DEVTYPE=partition",
                               "MAJOR=8", "MINOR=1", "SEQNUM=3"}));
        out.push_back(
            message({action, net, "SUBSYSTEM=net", "INTERFACE=d0", "IFINDEX=2", "SEQNUM=4"}));
    }
    return out;
}

// The file operations of one round, as the handler makes them, written out
// ahead of time so that the loop only calls the system.
enum class kind {
    mkdir,
    rmdir,
    unlink,
    symlink,
    write_file,
    touch,
    read_file,
    access,
    readlink,
    scan_tags
};
// For scan_tags, path holds a record id such as "c226:0" instead of a path. text is the content
// for write_file and the target for symlink; the other kinds leave it empty.
struct op {
    kind k;
    std::string path, text;
};

// The methods only append to ops; nothing touches the file system until run_plan().
struct plan {
    std::vector<op> ops;
    // One mkdir per prefix, every time: "/run/udev/data" gives "/run", "/run/udev" and
    // "/run/udev/data". From the second use on these calls fail because the directories exist, but
    // they still cost a system call.
    void mkdirs(const std::string &path) {
        for (size_t i = 1; i < path.size(); ++i)
            if (path[i] == '/')
                ops.push_back({kind::mkdir, path.substr(0, i), ""});
        ops.push_back({kind::mkdir, path, ""});
    }
    void link(const std::string &target, const std::string &name) {
        std::string path = "/dev/" + name, text;
        // This also makes a directory of the last component, which the rmdir takes away again,
        // leaving just the parents. If the link is already there, mkdir and rmdir both fail on it
        // and the unlink clears the way for the new one.
        mkdirs(path);
        ops.push_back({kind::rmdir, path, ""});
        // One "../" for each slash in NAME leads back to /dev: "char/226:0" points to
        // "../dri/card0", and a name under "dri/by-path/" gets "../../dri/card0".
        for (char c : name)
            if (c == '/')
                text += "../";
        ops.push_back({kind::unlink, path, ""});
        ops.push_back({kind::symlink, path, text + target});
    }
    void record(const std::string &id, const std::string &text) {
        mkdirs("/run/udev/data");
        ops.push_back({kind::write_file, "/run/udev/data/" + id, text});
    }
    void marker(const std::string &tag, const std::string &id) {
        mkdirs("/run/udev/tags/" + tag);
        ops.push_back({kind::touch, "/run/udev/tags/" + tag + "/" + id, ""});
    }
    // The parent walk of classification: a uevent probe per level, and the
    // subsystem link of each device level.
    void walk(const std::string &from, const std::vector<std::string> &devices) {
        std::string p = from;
        while (p.size() > 1) {
            p = p.substr(0, p.rfind('/'));
            ops.push_back({kind::access, p + "/uevent", ""});
            for (const auto &d : devices)
                if (d == p)
                    ops.push_back({kind::readlink, p + "/subsystem", ""});
            if (p == devices.back())
                break;
        }
    }
    void removal(const std::string &id, const std::vector<std::string> &links,
                 const std::string &devnum) {
        ops.push_back({kind::read_file, "/run/udev/data/" + id, ""});
        for (const auto &l : links)
            ops.push_back({kind::unlink, "/dev/" + l, ""});
        ops.push_back({kind::unlink, "/run/udev/data/" + id, ""});
        // The markers are found by scanning every tag directory, not from a list kept by the plan.
        ops.push_back({kind::scan_tags, id, ""});
        // A network interface has no device number, so it passes an empty string and no link is
        // removed.
        if (!devnum.empty())
            ops.push_back({kind::unlink, "/dev/" + devnum, ""});
    }
};

// SYS prefixes only the paths that are read as sysfs; those under /run and /dev are absolute. The
// ids have to agree with events(): "c226:0" is the card's MAJOR and MINOR, "b8:1" the partition's,
// and "n2" the interface's IFINDEX.
plan make_plan(const std::string &sys, const std::string &fsprobe) {
    plan p;
    const std::string d = sys + "/devices/";
    const std::string card = d + "pci0000:00/0000:00:02.0/drm/card0";
    const std::string usb = d + "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
    const std::string kbd = usb + "/input/input5";
    const std::string card_links[] = {"dri/by-path/pci-0000:00:02.0-card"};
    const std::string kbd_link = "input/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd";

    p.walk(card, {d + "pci0000:00/0000:00:02.0"});
    // The card's parents are walked twice from the same place, whereas the keyboard's two walks
    // start at different levels.
    p.walk(card, {d + "pci0000:00/0000:00:02.0"});
    p.record("c226:0", "S:dri/by-path/pci-0000:00:02.0-card\nI:1797947054899688\n"
                       "E:ID_PATH=pci-0000:00:02.0\nE:ID_PATH_TAG=pci-0000_00_02_0\n"
                       "E:ID_SEAT=seat0\nE:TAGS=:seat:master-of-seat:\n"
                       "E:CURRENT_TAGS=:seat:master-of-seat:\nG:seat\nG:master-of-seat\n"
                       "Q:seat\nQ:master-of-seat\nV:1\n");
    p.marker("seat", "c226:0");
    p.marker("master-of-seat", "c226:0");
    p.link("dri/card0", "char/226:0");
    p.link("dri/card0", card_links[0]);

    p.walk(kbd + "/event5", {kbd, usb});
    p.walk(usb, {d + "pci0000:00/0000:00:14.0"});
    for (const char *cap : {"ev", "key", "rel", "abs"})
        p.ops.push_back({kind::read_file, kbd + "/capabilities/" + cap, ""});
    p.record("c13:69",
             "S:" + kbd_link +
                 "\nI:1797947054899688\nE:ID_PATH=pci-0000:00:14.0-usb-0:1:1.0\n"
                 "E:ID_PATH_TAG=pci-0000_00_14_0-usb-0_1_1_0\nE:ID_INPUT=1\nE:ID_INPUT_KEY=1\n"
                 "E:ID_INPUT_KEYBOARD=1\nE:ID_SEAT=seat0\nE:TAGS=:seat:\nE:CURRENT_TAGS=:seat:\n"
                 "G:seat\nQ:seat\nV:1\n");
    p.marker("seat", "c13:69");
    p.link("input/event5", "char/13:69");
    p.link("input/event5", kbd_link);

    // The probe is counted as a plain read of the fixture file that main() names in
    // KAVRIN_FSPROBE.
    p.ops.push_back({kind::read_file, fsprobe, ""});
    p.record("b8:1", "S:disk/by-uuid/0a1b-2c3d\nS:disk/by-label/Root\nI:1797947054899688\n"
                     "E:ID_FS_UUID=0a1b-2c3d\nE:ID_FS_LABEL=Root\nE:ID_FS_TYPE=ext4\nV:1\n");
    p.link("sda1", "block/8:1");
    p.link("sda1", "disk/by-uuid/0a1b-2c3d");
    p.link("sda1", "disk/by-label/Root");

    p.ops.push_back({kind::read_file, d + "virtual/net/d0/ifindex", ""});
    p.record("n2", "I:1797947054899688\nV:1\n");

    // Tag markers are not listed here; the scan inside each removal deletes them.
    p.removal("c226:0", {card_links[0]}, "char/226:0");
    p.removal("c13:69", {kbd_link}, "char/13:69");
    p.removal("b8:1", {"disk/by-uuid/0a1b-2c3d", "disk/by-label/Root"}, "block/8:1");
    p.ops.push_back({kind::read_file, d + "virtual/net/d0/ifindex", ""});
    p.removal("n2", {}, "");
    return p;
}

// Results are ignored on purpose: many calls are bound to fail, such as mkdir on an existing
// directory or unlink on a missing name, and only their cost matters.
void run_plan(const plan &p) {
    char buf[4096];
    for (const op &o : p.ops) {
        const char *path = o.path.c_str();
        switch (o.k) {
        case kind::mkdir:
            mkdir(path, 0755);
            break;
        case kind::rmdir:
            rmdir(path);
            break;
        case kind::unlink:
            unlink(path);
            break;
        case kind::symlink:
            symlink(o.text.c_str(), path);
            break;
        case kind::write_file:
        case kind::touch: {
            // A marker is just created if missing; a record is also emptied first, so a shorter
            // text leaves no old tail.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.k == kind::write_file ? O_TRUNC : 0);
            int fd = open(path, flags, 0644);
            if (fd >= 0) {
                if (!o.text.empty()) {
                    ssize_t n = write(fd, o.text.data(), o.text.size());
                    (void)n;
                }
                close(fd);
            }
            break;
        }
        case kind::read_file: {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                // A single read of at most 4096 bytes, whose content is thrown away.
                ssize_t n = read(fd, buf, sizeof buf);
                (void)n;
                close(fd);
            }
            break;
        }
        case kind::access:
            access(path, F_OK);
            break;
        case kind::readlink: {
            ssize_t n = readlink(path, buf, sizeof buf);
            (void)n;
            break;
        }
        case kind::scan_tags:
            if (DIR *dir = opendir("/run/udev/tags")) {
                while (dirent *e = readdir(dir)) {
                    if (e->d_name[0] == '.')
                        continue;
                    // Tries the id under each tag. For "c13:69", with the directories "seat" and
                    // "master-of-seat" present, one unlink succeeds and the other fails.
                    std::string m = std::string("/run/udev/tags/") + e->d_name + "/" + o.path;
                    unlink(m.c_str());
                }
                closedir(dir);
            }
            break;
        }
    }
}

// The end-to-end counterpart of the daemon for network interface events: a
// receive loop that makes the file operations the daemon makes for them
// (the ifindex read, the record written or read back and removed, the tag
// directory scanned, the broadcast sent) with no parsing beyond what those
// need. It prints a line when ready, like the daemon's report, and runs
// until killed.
int receiver() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A bit mask: 1 is the group on which the kernel broadcasts its events, while the 2 used for
    // sending below is a different group, so the loop does not receive its own messages.
    addr.nl_groups = 1;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return 1;
    for (const char *d : {"/run/udev/data", "/run/udev/tags"})
        udevd::mkdirs(d);
    printf("ready\n");
    // Standard output is fully buffered when it is a pipe, so without the flush a script waiting
    // for this line would not see it.
    fflush(stdout);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 2;
    char buf[16384], path[4200], text[64];
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) < 1)
            continue;
        // Leaves one byte for the terminator, which keeps the string functions below inside the
        // received data. MSG_DONTWAIT returns to the poll if there is nothing to read after all.
        ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // Every action other than remove is handled like an add.
        bool remove = strncmp(buf, "remove@", 7) == 0;
        const char *at = strchr(buf, '@');
        if (!at)
            continue;
        const char *devpath = at + 1;
        std::string id;
        // A queue's path, such as "/devices/virtual/net/d0/queues/rx-0", contains "/net/" too, so
        // it has to be excluded; it gets the id "+queues:rx-0".
        if (strstr(devpath, "/net/") && !strstr(devpath, "/queues/")) {
            const char *index = nullptr;
            // Steps over the zero-separated strings, the header included. With "IFINDEX=2" the id
            // becomes "n2".
            for (const char *e = buf; e < buf + n; e += strlen(e) + 1)
                if (strncmp(e, "IFINDEX=", 8) == 0)
                    index = e + 8;
            snprintf(path, sizeof path, "/sys%s/ifindex", devpath);
            int f = open(path, O_RDONLY | O_CLOEXEC);
            if (f >= 0) {
                // The read is made for its cost only; the number used comes from the message.
                ssize_t r = read(f, text, sizeof text - 1);
                (void)r;
                close(f);
            }
            id = std::string("n") + (index ? index : "0");
        } else {
            id = std::string("+queues:") + (strrchr(devpath, '/') + 1);
        }
        snprintf(path, sizeof path, "/run/udev/data/%s", id.c_str());
        if (remove) {
            int f = open(path, O_RDONLY | O_CLOEXEC);
            if (f >= 0) {
                ssize_t r = read(f, text, sizeof text);
                (void)r;
                close(f);
            }
            unlink(path);
            if (DIR *dir = opendir("/run/udev/tags")) {
                // The directory is listed but nothing is unlinked, as this loop never creates a
                // marker.
                while (readdir(dir)) {
                }
                closedir(dir);
            }
        } else {
            for (const char *d : {"/run", "/run/udev", "/run/udev/data"})
                mkdir(d, 0755);
            int f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (f >= 0) {
                // 23 is the exact length: 19 bytes for the first line and 4 for the second,
                // newlines included.
                ssize_t w = write(f, "I:1797947054899688\nV:1\n", 23);
                (void)w;
                close(f);
            }
        }
        // Passes on the n received bytes unchanged, without the added terminator.
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "receiver") == 0)
        return receiver();
    if (argc != 4)
        return 64;
    // Any other word in this position selects the handler.
    bool minimal = strcmp(argv[1], "minimal") == 0;
    long rounds = atol(argv[2]);
    std::string sys = argv[3];
    // Both variables are set before the first message is handled.
    setenv("KAVRIN_SYSFS", sys.c_str(), 1);
    std::string fsprobe = sys + "/fsprobe";
    setenv("KAVRIN_FSPROBE", fsprobe.c_str(), 1);
    // Directories, messages and plan are all prepared before the clock starts, so that setup does
    // not count in either mode.
    for (const char *d :
         {"/run/udev/data", "/run/udev/tags", "/dev/char", "/dev/block", "/dev/dri/by-path",
          "/dev/input/by-path", "/dev/disk/by-uuid", "/dev/disk/by-label"})
        udevd::mkdirs(d);

    std::vector<std::string> msgs = events();
    plan p = make_plan(sys, fsprobe);
    // Allocated once and reused for every message, which keeps the allocation out of the
    // measurement.
    std::vector<char> monitor(udevd::monitor_size);
    auto start = std::chrono::steady_clock::now();
    for (long r = 0; r < rounds; ++r) {
        if (minimal) {
            run_plan(p);
            continue;
        }
        for (const auto &m : msgs)
            udevd::handle_message(m, 0, monitor);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both modes count eight events per round, since one pass of the plan covers the same eight:
    // 1000 rounds in 0.5 s are reported as 8000 events and 16000 events/s.
    double n = static_cast<double>(rounds) * static_cast<double>(msgs.size());
    fprintf(stderr, "%s: %.0f events in %.3f s, %.0f events/s\n", argv[1], n, secs, n / secs);
    return 0;
}
