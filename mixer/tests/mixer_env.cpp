#include "mixer_env.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mx {

namespace {

// Starts ARGS with ENV added; the child dies with the test.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // putenv keeps the pointer it is given, hence the copy; exec then replaces the process and
    // nothing needs freeing.
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Also reaps the process and sets *PID to -1, so a second call does nothing. The guard matters:
// kill with 0 or -1 would signal many processes at once.
void stop(pid_t *pid) {
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    int status;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

// The pactl that the mixer finds first on PATH: it notes each command line,
// stops the server when told to, answers with a prepared text when there is
// one for the subcommand, and otherwise hands over to the real one.
constexpr const char *pactl_wrapper = R"SH(#!/bin/sh
echo "${LC_ALL:+LC_ALL=$LC_ALL }$*" >> "$MX_DIR/pactl.log"
if [ -f "$MX_DIR/stop-at" ] && [ "$1" = "$(cat "$MX_DIR/stop-at")" ]; then
    rm -f "$MX_DIR/stop-at"
    kill "$(cat "$MX_DIR/pulse.pid")"
    while /usr/bin/pactl info >/dev/null 2>&1; do sleep 0.01; done
fi
if [ -f "$MX_DIR/fake-$1" ]; then
    cat "$MX_DIR/fake-$1"
    exit 0
fi
exec /usr/bin/pactl "$@"
)SH";

} // namespace

std::string World::setup(const std::vector<std::string> &seed) {
    if (dir_.path().empty())
        return "no temporary directory";
    std::string fs = dir_.file("fs"), up = dir_.file("dev-up"), work = dir_.file("dev-work");
    for (const std::string &d :
         {fs, up, work, dir_.file("bin"), dir_.file("config"), dir_.file("home"), dir_.file("run")})
        mkdir(d.c_str(), 0755);
    chmod(dir_.file("run").c_str(), 0700);
    if (!ts::write_file(dir_.file("bin/pactl"), pactl_wrapper, 0755))
        return "cannot write the pactl wrapper";
    std::vector<std::string> args = {ts::program("mixer-standin"), fs};
    args.insert(args.end(), seed.begin(), seed.end());
    standin_ = spawn(args, {});
    if (standin_ < 0)
        return "fork failed";
    // Wait for the mount to answer; a stand-in that dies is reported.
    struct stat st;
    for (int i = 0; stat((fs + "/ctl").c_str(), &st) != 0; ++i) {
        int status;
        // waitpid has reaped the child here, so standin_ is reset to keep the destructor from
        // signalling a pid that may be reused.
        if (waitpid(standin_, &status, WNOHANG) == standin_) {
            standin_ = -1;
            return "mixer-standin exited with " + std::to_string(status);
        }
        if (i == 1000)
            return "mixer-standin did not mount " + fs;
        usleep(10000);
    }
    // /dev itself belongs to the host: an overlay takes the new nodes.
    std::string data = "lowerdir=/dev,upperdir=" + up + ",workdir=" + work;
    if (mount("overlay", "/dev", "overlay", 0, data.c_str()) != 0)
        return std::string("overlay on /dev: ") + strerror(errno);
    dev_mounted_ = true;
    mkdir("/dev/snd", 0755);
    for (const char *name : {"mixer", "dsp", "controlC0", "controlC1"}) {
        std::string from = fs + "/" + name;
        std::string to = std::string(name).starts_with("control") ? std::string("/dev/snd/") + name
                                                                  : std::string("/dev/") + name;
        if (access(from.c_str(), F_OK) != 0)
            continue;
        if (!ts::write_file(to, ""))
            return "cannot create " + to;
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + to + ": " + strerror(errno);
        binds_.push_back(to);
    }
    return "";
}

std::string World::start_pulse() {
    std::string sock = dir_.file("pulse.sock");
    // With -n the default startup script is skipped, so the server has just the modules named
    // here: two sinks, with their monitors, and one source.
    pulse_ = spawn(
        {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + sock, "-L",
         "module-null-sink sink_name=speakers", "-L", "module-null-sink sink_name=hdmi.stereo",
         "-L", "module-null-source source_name=mic"},
        {"XDG_RUNTIME_DIR=" + dir_.file("run"), "HOME=" + dir_.file("home")});
    if (pulse_ < 0)
        return "fork failed";
    ts::write_file(dir_.file("pulse.pid"), std::to_string(pulse_));
    for (int i = 0; i < 1000; ++i) {
        if (pactl("info").find("Default Sink: speakers") != std::string::npos)
            return "";
        int status;
        if (waitpid(pulse_, &status, WNOHANG) == pulse_) {
            pulse_ = -1;
            return "pulseaudio exited with " + std::to_string(status);
        }
        usleep(10000);
    }
    return "pulseaudio did not answer on " + sock;
}

// The wrapper matches on the first argument alone, so a text for "list" answers for sinks and
// sources alike, and it stays in force for the life of the world.
void World::fake_output(const std::string &subcommand, const std::string &text) const {
    ts::write_file(dir_.file("fake-" + subcommand), text);
}

// Works once: the wrapper removes the file, kills the server and waits until it stops answering
// before it goes on. That very command already meets a dead server, unless a prepared text answers
// it.
void World::stop_pulse_at(const std::string &subcommand) const {
    ts::write_file(dir_.file("stop-at"), subcommand);
}

World::~World() {
    stop(&pulse_);
    for (auto it = binds_.rbegin(); it != binds_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    if (dev_mounted_)
        umount2("/dev", MNT_DETACH);
    if (standin_ > 0) {
        umount2(dir_.file("fs").c_str(), MNT_DETACH);
        stop(&standin_);
    }
}

// The empty LC_ALL keeps an inherited locale out of the wrapper's log, which then shows LC_ALL=C
// only for commands that set it.
std::vector<std::string> World::env(bool kernel) const {
    std::vector<std::string> e = {
        "PULSE_SERVER=unix:" + dir_.file("pulse.sock"),
        "XDG_CONFIG_HOME=" + dir_.file("config"),
        "HOME=" + dir_.file("home"),
        "XDG_RUNTIME_DIR=" + dir_.file("run"),
        "PATH=" + dir_.file("bin") + ":/usr/bin:/bin:/usr/sbin:/sbin",
        "MX_DIR=" + dir_.path(),
        "LC_ALL=",
    };
    if (kernel)
        e.push_back("KAVRIN_MIXER_KERNEL=1");
    return e;
}

ts::RunResult World::mixer(const std::vector<std::string> &args, bool kernel) const {
    ts::RunOptions o;
    o.args.push_back(ts::program("kavrin-mixer"));
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env(kernel);
    o.timeout_ms = 30000;
    return ts::run(o);
}

// Calls the real pactl by its full path, so it neither shows in pactl.log nor sets off a prepared
// text or a stop.
std::string World::pactl(const std::string &args) const {
    ts::RunOptions o;
    o.args = {"/bin/sh", "-c", "LC_ALL=C /usr/bin/pactl " + args};
    o.env = env(false);
    o.timeout_ms = 10000;
    auto r = ts::run(o);
    return r.status == 0 ? r.out : "pactl " + args + " failed: " + r.err;
}

bool World::ctl(const std::string &line) const {
    return ts::write_file(dir_.file("fs/ctl"), line + "\n");
}

std::string World::log() const {
    return ts::read_file(dir_.file("fs/log")).value_or("<no log>");
}

std::string World::tone() const {
    return ts::read_file(dir_.file("fs/tone")).value_or("");
}

std::string World::pactl_log() const {
    return ts::read_file(dir_.file("pactl.log")).value_or("");
}

void World::clear_logs() const {
    unlink(dir_.file("pactl.log").c_str());
    ctl("clear");
}

std::string in_world(const std::vector<std::string> &seed, bool pulse,
                     const std::function<void(World &, ts::Errors &)> &body) {
    return ts::in_namespaces(CLONE_NEWNS, [&] {
        // Declared inside the callback so that its destructor unmounts while still in the
        // namespace, on the early returns too.
        World w;
        if (auto e = w.setup(seed); !e.empty())
            return e;
        if (pulse)
            if (auto e = w.start_pulse(); !e.empty())
                return e;
        ts::Errors err;
        body(w, err);
        return err.text;
    });
}

// The brackets make empty arguments visible: {"set-input", ""} becomes "[set-input] []".
std::string join(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &a : words)
        s += (s.empty() ? "" : " ") + ("[" + a + "]");
    return s;
}

std::string fail_line(const char *text) {
    return std::string("kavrin-mixer: ") + text + "\n";
}

} // namespace mx
