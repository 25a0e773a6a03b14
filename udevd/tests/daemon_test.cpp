// The built daemon driven with real kernel events inside a user namespace,
// and libudev clients reading what it publishes.
#include "fixture.h"
#include "testsupport.h"
#include "userns.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

#define CHECK(cond, what)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return std::string(what);                                                              \
    } while (0)

const std::regex report_line(
    R"(kavrin-udevd: coldplug: (\d+) device\(s\) triggered, (\d+) event\(s\) handled\n)");

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ifindex(const std::string &name) {
    auto text = ts::read_file("/sys/class/net/" + name + "/ifindex");
    return text ? text->substr(0, text->find('\n')) : "";
}

std::string add_veth(const std::string &a, const std::string &b) {
    auto r = ts::sh("ip link add " + a + " numtxqueues 1 numrxqueues 1 type veth peer name " + b +
                    " numtxqueues 1 numrxqueues 1");
    return r.status == 0 ? "" : "ip link add failed: " + r.err;
}

// Starts the daemon in the foreground and waits for its coldplug report.
std::string start_daemon(userns::process &d, const std::vector<std::string> &env = {}) {
    CHECK(userns::spawn(d, {ts::program("kavrin-udevd"), "--foreground"}, env), "spawn failed");
    CHECK(d.wait_for_output("event(s) handled\n"), "no coldplug report: " + d.seen);
    return "";
}

// Sends a kernel-style message to the kernel's group from user space.
std::string send_forged(const std::string &devpath) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    CHECK(fd >= 0, std::string("socket: ") + strerror(errno));
    std::string msg =
        fixture::kernel_message({"ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=misc", "SEQNUM=1"});
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    ssize_t sent =
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
    CHECK(sent == static_cast<ssize_t>(msg.size()), std::string("sendto: ") + strerror(errno));
    return "";
}

// /run/udev/control is a socket that takes a connection and closes it.
std::string control_answers() {
    struct stat st;
    CHECK(stat("/run/udev/control", &st) == 0 && S_ISSOCK(st.st_mode), "control is no socket");
    int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/run/udev/control");
    std::string failure;
    pollfd pfd{c, POLLIN, 0};
    char byte;
    if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        failure = std::string("connect: ") + strerror(errno);
    else if (poll(&pfd, 1, 20000) != 1 || recv(c, &byte, 1, 0) != 0)
        failure = "the daemon did not close the connection";
    close(c);
    return failure;
}

// Makes every later call of the system calls NRS fail with ERR, in this
// process and what it executes.
bool fail_syscalls(const std::vector<int> &nrs, int err) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int nr : nrs) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        filter.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Without its socket the daemon reports the failed call and exits 1; when
// it cannot fork into the background it exits 1 after its report. The
// sysfs root is an empty directory, so that coldplug touches nothing.
TEST(DaemonStart, SocketBindAndForkFailures) {
    TS_REQUIRE_ROOT();
    ts::TempDir sys;
    struct failure_case {
        std::vector<std::string> args;
        std::vector<int> nrs;
        int err;
        const char *message, *report;
    };
    const char *report = "kavrin-udevd: coldplug: 0 device(s) triggered, 0 event(s) handled\n";
    const failure_case cases[] = {
        {{"--coldplug-only"},
         {SYS_socket},
         EAFNOSUPPORT,
         "kavrin-udevd: netlink: Address family not supported by protocol\n",
         ""},
        {{"--coldplug-only"},
         {SYS_bind},
         EADDRINUSE,
         "kavrin-udevd: bind: Address already in use\n",
         ""},
        {{}, {SYS_clone, SYS_clone3, SYS_fork, SYS_vfork}, EAGAIN, "", report},
    };
    for (const auto &c : cases) {
        std::string err = ts::in_namespaces(CLONE_NEWNS, [&]() -> std::string {
            for (const char *d : {"/run", "/dev"})
                CHECK(mount("tmpfs", d, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
            ts::RunOptions o;
            o.args = {ts::program("kavrin-udevd")};
            o.args.insert(o.args.end(), c.args.begin(), c.args.end());
            // The leak check at exit starts a thread, which the blocked
            // clone calls would turn into a sanitizer failure.
            o.env = {"KAVRIN_SYSFS=" + sys.path(), "ASAN_OPTIONS=detect_leaks=0"};
            o.in_child = [&] {
                if (!fail_syscalls(c.nrs, c.err))
                    _exit(125);
            };
            auto r = ts::run(o);
            CHECK(r.status == 1, "status " + std::to_string(r.status));
            CHECK(r.err == c.message, "stderr: " + r.err);
            CHECK(r.out == c.report, "stdout: " + r.out);
            // The runtime directories come first, before the socket.
            CHECK(exists("/run/udev/data") && exists("/dev/char"), "no runtime directories");
            return "";
        });
        EXPECT_EQ(err, "") << c.message << c.report;
    }
}

class Daemon : public ::testing::Test {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        TS_REQUIRE_TOOL("ip");
    }
};

// "--coldplug-only" replays the namespace's network devices, reports and
// exits, whatever other options are given.
TEST_F(Daemon, ColdplugOnlyRecordsPresentDevices) {
    std::string err = userns::run([]() -> std::string {
        if (auto e = add_veth("d0", "d1"); !e.empty())
            return e;
        const std::vector<std::vector<std::string>> variants = {
            {"--coldplug-only"},
            {"--foreground", "--coldplug-only"},
            {"--bogus", "--coldplug-only", "extra"},
        };
        for (const auto &args : variants) {
            std::filesystem::remove_all("/run/udev");
            std::vector<std::string> argv = {ts::program("kavrin-udevd")};
            argv.insert(argv.end(), args.begin(), args.end());
            ts::RunOptions o;
            o.args = argv;
            o.timeout_ms = 30000;
            auto r = ts::run(o);
            CHECK(r.status == 0, "status " + std::to_string(r.status) + ": " + r.err);
            std::smatch m;
            CHECK(std::regex_match(r.out, m, report_line), "report: " + r.out);
            // d0 and d1 are the only devices whose uevent files take the
            // write: the host's refuse it, and so does the namespace's lo.
            CHECK(m[1] == "2" && m[2] == "2", "counts: " + r.out);
            for (const char *dev : {"d0", "d1"})
                CHECK(exists("/run/udev/data/n" + ifindex(dev)),
                      std::string("no record of ") + dev);
            for (const char *dir : {"/run/udev/tags", "/run/udev/links", "/dev/char", "/dev/block"})
                CHECK(exists(dir), std::string("missing ") + dir);
        }
        return "";
    });
    EXPECT_EQ(err, "");
}

// Records appear with the kernel's add events, are rewritten on change and
// go with the removal; a message forged from user space is dropped.
TEST_F(Daemon, FollowsKernelEvents) {
    std::string err = userns::run([]() -> std::string {
        userns::process d;
        if (auto e = start_daemon(d); !e.empty())
            return e;
        CHECK(d.seen == "kavrin-udevd: coldplug: 0 device(s) triggered, 0 event(s) handled\n",
              "report: " + d.seen);
        if (auto e = add_veth("d0", "d1"); !e.empty())
            return e;
        std::string r0 = "/run/udev/data/n" + ifindex("d0");
        std::string r1 = "/run/udev/data/n" + ifindex("d1");
        CHECK(userns::wait_path(r0) && userns::wait_path(r1), "no records after add");
        CHECK(fixture::record_lines(r0) == (std::vector<std::string>{"I:", "V:1"}),
              "unexpected record");

        if (auto e = send_forged("/devices/virtual/misc/forged"); !e.empty())
            return e;
        unlink(r0.c_str());
        CHECK(ts::write_file("/sys/class/net/d0/uevent", "change"), "write change failed");
        CHECK(userns::wait_path(r0), "record not rewritten on change");
        // The forged message was queued before the change, so it has been
        // seen and dropped by now.
        CHECK(!exists("/run/udev/data/+misc:forged"), "forged message was stored");

        CHECK(ts::sh("ip link del d0").status == 0, "ip link del failed");
        CHECK(userns::wait_path(r0, true) && userns::wait_path(r1, true),
              "records stay after removal");
        return "";
    });
    EXPECT_EQ(err, "");
}

// A second daemon, or a replay, while one runs gives up at once with one
// line and status 1, before it triggers or broadcasts anything; once the
// first one is gone (killed, leaving its lock file and socket behind) a new
// one starts.
TEST_F(Daemon, OnlyOneDaemonAtATime) {
    std::string err = userns::run([]() -> std::string {
        if (auto e = add_veth("d0", "d1"); !e.empty())
            return e;
        userns::process first;
        if (auto e = start_daemon(first); !e.empty())
            return e;
        std::string record = "/run/udev/data/n" + ifindex("d0");
        CHECK(unlink(record.c_str()) == 0, "no record from the first daemon's coldplug");
        for (const char *arg : {"--foreground", "--coldplug-only"}) {
            ts::RunOptions o;
            o.args = {ts::program("kavrin-udevd"), arg};
            o.timeout_ms = 30000;
            auto r = ts::run(o);
            CHECK(r.status == 1, std::string(arg) + ": status " + std::to_string(r.status));
            CHECK(r.err == "kavrin-udevd: already running\n", std::string(arg) + ": " + r.err);
            CHECK(r.out.empty(), std::string(arg) + ": " + r.out);
        }
        CHECK(!exists(record), "the refused start replayed the devices");
        if (auto e = control_answers(); !e.empty())
            return "first daemon: " + e;

        first.kill_now();
        userns::process second;
        if (auto e = start_daemon(second); !e.empty())
            return "after the first one died: " + e;
        CHECK(exists(record), "the new daemon did not replay the devices");
        if (auto e = control_answers(); !e.empty())
            return "second daemon: " + e;
        return "";
    });
    EXPECT_EQ(err, "");
}

// Without "--foreground" the started process reports, exits 0 and leaves
// the loop to a child in the background.
TEST_F(Daemon, DetachesIntoTheBackground) {
    ts::TempDir dir;
    std::string out = dir.file("out");
    std::string err = userns::run([&]() -> std::string {
        ts::RunOptions o;
        o.args = {"/bin/sh", "-c", "exec \"$0\" >/run/out 2>&1", ts::program("kavrin-udevd")};
        auto r = ts::run(o);
        CHECK(r.status == 0, "status " + std::to_string(r.status));
        auto text = ts::read_file("/run/out");
        CHECK(text && std::regex_match(*text, report_line), "report: " + text.value_or(""));
        if (auto e = add_veth("d0", "d1"); !e.empty())
            return e;
        bool handled = userns::wait_path("/run/udev/data/n" + ifindex("d0"));
        // End exactly the daemon this test started: the one running our
        // binary inside this namespace.
        std::error_code ec;
        std::string self = std::filesystem::canonical(ts::program("kavrin-udevd"), ec);
        DIR *procs = opendir("/proc");
        while (dirent *ent = procs ? readdir(procs) : nullptr) {
            char exe[4096];
            std::string link = std::string("/proc/") + ent->d_name + "/exe";
            ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
            if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != self)
                continue;
            std::string ns = std::string("/proc/") + ent->d_name + "/ns/net";
            std::error_code ec;
            if (std::filesystem::equivalent(ns, "/proc/self/ns/net", ec))
                kill(atoi(ent->d_name), SIGKILL);
        }
        if (procs)
            closedir(procs);
        CHECK(handled, "the background daemon did not handle the add event");
        return "";
    });
    EXPECT_EQ(err, "");
}

// A libudev monitor with a subsystem filter receives the daemon's broadcast
// of real kernel events, with the kernel's variables and ours.
TEST_F(Daemon, LibudevMonitorReceivesKernelEvents) {
    std::string err = userns::run([]() -> std::string {
        // libudev only listens when the device manager's control socket
        // exists; the daemon makes it, over a stale file.
        mkdir("/run/udev", 0755);
        CHECK(ts::write_file("/run/udev/control", ""), "control");
        userns::process d;
        if (auto e = start_daemon(d); !e.empty())
            return e;
        if (auto e = control_answers(); !e.empty())
            return e;
        userns::process client;
        CHECK(
            userns::spawn(client, {ts::program("udevd_libudev_client"), "monitor", "net", "", "2"}),
            "spawn client");
        CHECK(client.wait_for_output("ready\n"), "client not ready: " + client.seen);
        if (auto e = add_veth("d0", "d1"); !e.empty())
            return e;
        CHECK(client.finish() == 0, "client failed: " + client.seen);
        const std::string &out = client.seen;
        for (const char *want :
             {"device add net /sys/devices/virtual/net/d0\n",
              "device add net /sys/devices/virtual/net/d1\n", "prop INTERFACE=d0\n",
              "prop INTERFACE=d1\n", "prop USEC_INITIALIZED=1\n", "prop SUBSYSTEM=net\n"})
            CHECK(out.find(want) != std::string::npos,
                  "missing " + std::string(want) + " in\n" + out);
        CHECK(out.find("prop IFINDEX=" + ifindex("d0") + "\n") != std::string::npos, out);
        CHECK(out.find("queues") == std::string::npos, "subsystem filter let through:\n" + out);
        return "";
    });
    EXPECT_EQ(err, "");
}

// Devices this machine cannot create (a graphics card, a keyboard) go
// through the real handler and wire format: libudev's subsystem and tag
// filters pass exactly the matching broadcast, with all properties and tags.
TEST_F(Daemon, LibudevMonitorFilters) {
    ts::TempDir dir;
    fixture::sysfs_tree sys{dir.file("sys")};
    const std::string card = "pci0000:00/0000:00:02.0/drm/card0";
    const std::string render = "pci0000:00/0000:00:02.0/drm/renderD128";
    const std::string input = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/input/input5";
    sys.device("pci0000:00/0000:00:02.0", "pci");
    sys.device(card, "drm");
    sys.device(render, "drm");
    sys.device("pci0000:00/0000:00:14.0", "pci");
    sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb");
    sys.device(input, "input");
    sys.file(input + "/capabilities/ev", "120013\n");
    sys.file(input + "/capabilities/key",
             "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe\n");
    sys.device(input + "/event5", "input");
    std::string err = ts::in_net_mount_ns([&]() -> std::string {
        for (const char *d : {"/run", "/dev"})
            CHECK(mount("tmpfs", d, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
        mkdir("/run/udev", 0755);
        CHECK(ts::write_file("/run/udev/control", ""), "control");

        userns::process drm_client, input_client;
        const std::string client = ts::program("udevd_libudev_client");
        CHECK(userns::spawn(drm_client, {client, "monitor", "drm", "seat", "1"}), "spawn");
        CHECK(userns::spawn(input_client, {client, "monitor", "input", "seat", "1"}), "spawn");
        CHECK(drm_client.wait_for_output("ready\n") && input_client.wait_for_output("ready\n"),
              "clients not ready");

        ts::RunOptions o;
        o.env = {"KAVRIN_SYSFS=" + sys.root};
        o.args = {ts::program("udevd_inject"),
                  // drm without a tag: dropped by the tag filter
                  "ACTION=add", "DEVPATH=/devices/" + render, "SUBSYSTEM=drm",
                  "DEVNAME=dri/renderD128", "DEVTYPE=drm_minor", "MAJOR=226", "MINOR=128",
                  "SEQNUM=10", "--",
                  // tagged, but for the input client only
                  "ACTION=add", "DEVPATH=/devices/" + input + "/event5", "SUBSYSTEM=input",
                  "DEVNAME=input/event5", "MAJOR=13", "MINOR=69", "SEQNUM=11", "--", "ACTION=add",
                  "DEVPATH=/devices/" + card, "SUBSYSTEM=drm", "DEVNAME=dri/card0",
                  "DEVTYPE=drm_minor", "MAJOR=226", "MINOR=0", "SEQNUM=12"};
        auto r = ts::run(o);
        CHECK(r.status == 0, "inject failed: " + r.err);
        CHECK(drm_client.finish() == 0, "drm client: " + drm_client.seen);
        CHECK(input_client.finish() == 0, "input client: " + input_client.seen);

        const std::string card_monitor = "ready\n"
                                         "device add drm /sys/devices/" +
                                         card + "\n";
        CHECK(drm_client.seen.rfind(card_monitor, 0) == 0, "drm client got:\n" + drm_client.seen);
        for (const char *want :
             {"prop ID_PATH=pci-0000:00:02.0\n", "prop ID_PATH_TAG=pci-0000_00_02_0\n",
              "prop ID_SEAT=seat0\n", "prop DEVNAME=/dev/dri/card0\n", "prop SEQNUM=12\n",
              "prop DEVTYPE=drm_minor\n", "prop MAJOR=226\n", "prop USEC_INITIALIZED=1\n",
              "link /dev/dri/by-path/pci-0000:00:02.0-card\n", "has-tag seat\n",
              "has-tag master-of-seat\n", "end\n"})
            CHECK(drm_client.seen.find(want) != std::string::npos,
                  "drm client lacks " + std::string(want) + drm_client.seen);
        CHECK(input_client.seen.find("device add input /sys/devices/" + input + "/event5\n") !=
                  std::string::npos,
              "input client got:\n" + input_client.seen);
        for (const char *want :
             {"prop ID_INPUT=1\n", "prop ID_INPUT_KEY=1\n", "prop ID_INPUT_KEYBOARD=1\n",
              "prop ID_PATH=pci-0000:00:14.0-usb-0:1:1.0\n",
              "link /dev/input/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd\n", "has-tag seat\n"})
            CHECK(input_client.seen.find(want) != std::string::npos,
                  "input client lacks " + std::string(want) + input_client.seen);
        return "";
    });
    EXPECT_EQ(err, "");
}

// libudev's device and enumerate calls read properties, tags and links from
// our records. libudev insists on a real sysfs, so the records are made for
// devices every machine has (the null device, a loop device) from crafted
// events: one classified as a graphics card for its tags, one with a
// file-system identity for its links.
TEST_F(Daemon, LibudevReadsTheDatabase) {
    ts::TempDir dir;
    std::string fsprobe = dir.file("fsprobe");
    ts::write_file(fsprobe, "/dev/loop0: UUID=\"0a1b-2c3d\" LABEL=\"Test Disk\" TYPE=\"ext4\"\n");
    std::string err = ts::in_net_mount_ns([&]() -> std::string {
        CHECK(exists("/sys/devices/virtual/mem/null/uevent") &&
                  exists("/sys/devices/virtual/block/loop0/uevent"),
              "this machine lacks /dev/null's or loop0's sysfs entries");
        for (const char *d : {"/run", "/dev"})
            CHECK(mount("tmpfs", d, "tmpfs", 0, "mode=0755") == 0, "tmpfs");
        ts::RunOptions o;
        o.env = {"KAVRIN_FSPROBE=" + fsprobe};
        o.args = {ts::program("udevd_inject"),
                  "ACTION=add",
                  "DEVPATH=/devices/virtual/mem/null",
                  "SUBSYSTEM=drm",
                  "DEVNAME=dri/card0",
                  "MAJOR=1",
                  "MINOR=3",
                  "SEQNUM=20",
                  "--",
                  "ACTION=add",
                  "DEVPATH=/devices/virtual/block/loop0",
                  "SUBSYSTEM=block",
                  "DEVNAME=loop0",
                  "DEVTYPE=disk",
                  "MAJOR=7",
                  "MINOR=0",
                  "SEQNUM=21"};
        auto r = ts::run(o);
        CHECK(r.status == 0, "inject failed: " + r.err);

        const std::string client = ts::program("udevd_libudev_client");
        auto null_dev = ts::run({client, "device", "/sys/devices/virtual/mem/null"});
        CHECK(null_dev.status == 0, "device null failed: " + null_dev.err);
        for (const char *want : {"initialized 1\n", "prop ID_SEAT=seat0\n", "has-tag seat\n",
                                 "has-tag master-of-seat\n"})
            CHECK(null_dev.out.find(want) != std::string::npos,
                  "null lacks " + std::string(want) + null_dev.out);

        auto loop = ts::run({client, "device", "/sys/devices/virtual/block/loop0"});
        CHECK(loop.status == 0, "device loop0 failed: " + loop.err);
        for (const char *want :
             {"initialized 1\n", "prop ID_FS_UUID=0a1b-2c3d\n", "prop ID_FS_LABEL=Test Disk\n",
              "prop ID_FS_TYPE=ext4\n", "link /dev/disk/by-uuid/0a1b-2c3d\n",
              "link /dev/disk/by-label/Test_Disk\n"})
            CHECK(loop.out.find(want) != std::string::npos,
                  "loop0 lacks " + std::string(want) + loop.out);
        CHECK(loop.out.find("has-tag") == std::string::npos, "loop0 has tags:\n" + loop.out);
        CHECK(fixture::link_target("/dev/disk/by-label/Test_Disk") == "../../loop0", "link");

        auto listed = ts::run({client, "enumerate", "master-of-seat"});
        CHECK(listed.out == "/sys/devices/virtual/mem/null\n",
              "enumerate master-of-seat:\n" + listed.out);
        return "";
    });
    EXPECT_EQ(err, "");
}

// Coldplug on fixture trees: directories down to depth 16 below devices are
// triggered, deeper ones, dot directories and symbolic links are not; with
// no kernel answers the wait gives up and reports what it counted.
TEST_F(Daemon, ColdplugDepthLimitOnAFixtureTree) {
    ts::TempDir dir;
    fixture::sysfs_tree sys{dir.file("sys")};
    std::string path = dir.file("sys/devices");
    std::vector<std::string> levels;
    for (int depth = 0; depth <= 20; ++depth) {
        std::filesystem::create_directories(path);
        ts::write_file(path + "/uevent", "", 0666);
        levels.push_back(path);
        path += "/l" + std::to_string(depth + 1);
    }
    sys.file("side/.hidden/uevent", "");
    sys.file("side/nouevent/deeper/uevent", "");
    std::filesystem::create_directory_symlink(levels[1], dir.file("sys/devices/link"));
    for (const char *p : {"side/.hidden/uevent", "side/nouevent/deeper/uevent"})
        chmod((sys.root + "/devices/" + p).c_str(), 0666);
    std::string err = userns::run([&]() -> std::string {
        ts::RunOptions o;
        o.args = {ts::program("kavrin-udevd"), "--coldplug-only"};
        o.env = {"KAVRIN_SYSFS=" + sys.root};
        o.timeout_ms = 30000;
        auto r = ts::run(o);
        CHECK(r.status == 0, "status " + std::to_string(r.status) + r.err);
        CHECK(r.out == "kavrin-udevd: coldplug: 18 device(s) triggered, 0 event(s) handled\n",
              "report: " + r.out);
        return "";
    });
    EXPECT_EQ(err, "");
    for (int depth = 0; depth <= 20; ++depth)
        EXPECT_EQ(ts::read_file(levels[depth] + "/uevent"), depth <= 16 ? "add" : "")
            << "depth " << depth;
    EXPECT_EQ(ts::read_file(sys.root + "/devices/side/.hidden/uevent"), "");
    EXPECT_EQ(ts::read_file(sys.root + "/devices/side/nouevent/deeper/uevent"), "add");
}

} // namespace
