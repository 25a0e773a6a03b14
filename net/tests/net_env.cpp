#include "net_env.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nt {

std::string sh_ok(const std::string &script) {
    auto r = ts::sh(script);
    if (r.status == 0)
        return "";
    return "`" + script + "` failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

std::string make_veth(const std::string &name, const std::string &peer) {
    // The second name of "ip link add" is created first and gets the lower
    // index, so NAME comes before PEER in /proc/net/dev.
    return sh_ok("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 "
                 "&& ip link add " +
                 peer + " type veth peer name " + name);
}

// The World is created inside the namespaces, so its destructor also runs there, after BODY or
// after a set-up that failed halfway.
std::string in_world(const WorldOptions &opts, const WorldBody &body) {
    return ts::in_namespaces(world_ns, [&] {
        World w;
        if (auto e = w.setup(opts); !e.empty())
            return e;
        return body(w);
    });
}

std::string in_world(const WorldBody &body) {
    return in_world({}, body);
}

std::string in_world_with_card(const WorldOptions &opts, const WorldBody &body) {
    return in_world(opts, [&](World &w) {
        if (auto e = make_veth("eth0", "peer0"); !e.empty())
            return e;
        return body(w);
    });
}

std::string in_world_with_card(const WorldBody &body) {
    return in_world_with_card({}, body);
}

std::string in_world_with_live_card(const WorldBody &body) {
    return in_world_with_card([&](World &w) {
        // A veth end reports a carrier only when its peer is up too.
        if (auto e = sh_ok("ip link set eth0 up && ip link set peer0 up"); !e.empty())
            return e;
        return body(w);
    });
}

std::string file(const std::string &path) {
    return ts::read_file(path).value_or("<missing>");
}

std::string World::setup(const WorldOptions &opts) {
    if (dir_.path().empty())
        return "no temporary directory";
    // An overlay needs its upper and work directories on the same file system, so both lie in the
    // world's own directory.
    std::string upper = dir_.file("etc-upper"), work = dir_.file("etc-work");
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::string data = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, data.c_str()) != 0)
        return std::string("overlay on /etc: ") + strerror(errno);
    // Set as soon as the mount exists, so that the destructor removes it even when a later step of
    // the set-up fails.
    etc_mounted_ = true;
    // Never inherit the host's generated files or settings.
    for (const char *f : {"/etc/apt/apt.conf.d/95kavrin-proxy", "/etc/profile.d/kavrin-proxy.sh"})
        unlink(f);
    // On the overlay a deletion is recorded in the upper directory; the files below stay as they
    // are.
    sh_ok("rm -rf /etc/kavrin");

    // The default directory is not created here, so in that mode a test starts without
    // /etc/kavrin, while the private one exists from the start.
    if (opts.default_conf_dir) {
        conf_ = "/etc/kavrin";
    } else {
        conf_ = dir_.file("conf");
        mkdir(conf_.c_str(), 0755);
    }

    std::string mnt = proc(), state = dir_.file("state"), nic = dir_.file("nic_info");
    mkdir(mnt.c_str(), 0755);
    ts::write_file(state, opts.state);
    ts::write_file(nic, opts.nic_info);
    std::string prog = ts::program("netctl-standin");
    pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        // A test that crashes must not leave the stand-in running, holding
        // the test's output open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl(prog.c_str(), prog.c_str(), mnt.c_str(), state.c_str(), nic.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    standin_ = pid;
    // Wait for the mount to answer; a stand-in that dies is reported.
    std::string netctl = mnt + "/netctl";
    for (int i = 0; i < 1000; ++i) {
        struct stat st;
        if (stat(netctl.c_str(), &st) == 0)
            return "";
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child has been reaped, so its pid may be given to another process; -1 keeps the
            // destructor from waiting for it.
            standin_ = -1;
            // This is the raw wait status, not the exit code: a program that could not be run
            // exits with 127 and shows as 127 * 256 = 32512.
            return "netctl-standin exited with " + std::to_string(status);
        }
        usleep(10000);
    }
    return "netctl-standin did not mount " + mnt;
}

World::~World() {
    if (standin_ > 0) {
        std::string mnt = proc();
        if (umount2(mnt.c_str(), 0) != 0)
            umount2(mnt.c_str(), MNT_DETACH);
        int status;
        for (int i = 0; i < 500 && waitpid(standin_, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        kill(standin_, SIGKILL);
        waitpid(standin_, &status, 0);
    }
    if (etc_mounted_)
        umount2("/etc", MNT_DETACH);
}

std::vector<std::string> World::env() const {
    std::vector<std::string> e = {"KAVRIN_NETCTL_PROC=" + proc()};
    if (conf_ != "/etc/kavrin")
        e.push_back("KAVRIN_NETCTL_DIR=" + conf_);
    else
        e.push_back("KAVRIN_NETCTL_DIR=");
    e.insert(e.end(), extra_env_.begin(), extra_env_.end());
    return e;
}

ts::RunResult World::net(const std::vector<std::string> &args, bool as_nobody) const {
    ts::RunOptions o;
    // setpriv replaces itself with the program, so the status is still the tool's own. Clearing
    // the groups matters because the process would otherwise keep root's supplementary groups.
    if (as_nobody)
        o.args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    o.args.push_back(ts::program("kavrin-net"));
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env();
    // A Wi-Fi connection that never associates takes over 30 seconds.
    o.timeout_ms = 90000;
    return ts::run(o);
}

bool World::ctl(const std::string &command) const {
    int fd = open((proc() + "/netctl").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    close(fd);
    return ok;
}

std::string World::commands() const {
    // An unreadable log gives "" just as an empty one does. The controls "fail" and "set" are not
    // in it.
    return ts::read_file(proc() + "/commands").value_or("");
}

} // namespace nt
