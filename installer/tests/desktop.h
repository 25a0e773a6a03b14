// A headless compositor for end-to-end tests of kavrin-installer: sway run
// as nobody in the test's own mount namespace with a private /tmp, keys
// from wtype, pointer clicks from our own virtual-pointer helper, pictures
// taken with grim and compared with the screenshot mode's.
#pragma once

#include "flow_env.h"
#include "testsupport.h"
#include <cairo.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace desktop {

using namespace std::chrono_literals;

constexpr int out_w = 1024, out_h = 768;

// Polls COND until it holds or the time is up; for conditions that follow
// from a compositor or a child process.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A child process with optional pipes to its standard input and output.
class Child {
  public:
    Child(std::vector<std::string> args, std::vector<std::string> env, bool pipes = false,
          std::function<void()> in_child = {}) {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (pipes) {
                dup2(in[0], 0);
                dup2(out[1], 1);
            } else {
                int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
            }
            if (in_child)
                in_child();
            std::vector<char *> argv, envp;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (std::string &e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (pipes) {
            close(in[0]);
            close(out[1]);
            to_ = in[1];
            from_ = out[0];
        }
    }
    ~Child() {
        if (to_ >= 0)
            close(to_);
        if (from_ >= 0)
            close(from_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool send(const std::string &line) {
        std::string l = line + "\n";
        return write(to_, l.data(), l.size()) == ssize_t(l.size());
    }
    // Reads one line of output (without its newline), "" on timeout or end.
    std::string read_line(int timeout_ms = 15000) {
        for (;;) {
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return "";
            char b[256];
            ssize_t n = read(from_, b, sizeof b);
            if (n <= 0)
                return "";
            buf_.append(b, std::size_t(n));
        }
    }
    // The exit status (128 + signal when killed), -1 while running.
    int poll_exit() {
        if (status_ >= 0 || pid_ <= 0)
            return status_;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    int wait_exit(std::chrono::milliseconds limit = 15000ms) {
        wait_for([&] { return poll_exit() >= 0; }, limit);
        return poll_exit();
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int status_ = -1;
    std::string buf_;
};

struct Png {
    cairo_surface_t *s;
    explicit Png(const std::string &path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(s); }
    bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
};

// Share of pixels whose colour differs by more than a little between two
// pictures of the same size (1.0 when the sizes differ).
double differing(const std::string &a, const std::string &b) {
    Png pa(a), pb(b);
    if (!pa.ok() || !pb.ok())
        return 1.0;
    int w = cairo_image_surface_get_width(pa.s), h = cairo_image_surface_get_height(pa.s);
    if (w != cairo_image_surface_get_width(pb.s) || h != cairo_image_surface_get_height(pb.s))
        return 1.0;
    long bad = 0;
    for (int y = 0; y < h; y++) {
        auto *ra = reinterpret_cast<const std::uint32_t *>(
            cairo_image_surface_get_data(pa.s) + y * cairo_image_surface_get_stride(pa.s));
        auto *rb = reinterpret_cast<const std::uint32_t *>(
            cairo_image_surface_get_data(pb.s) + y * cairo_image_surface_get_stride(pb.s));
        for (int x = 0; x < w; x++) {
            for (int shift : {0, 8, 16}) {
                int d = int((ra[x] >> shift) & 0xFF) - int((rb[x] >> shift) & 0xFF);
                if (d > 12 || d < -12) {
                    bad++;
                    break;
                }
            }
        }
    }
    return double(bad) / (double(w) * h);
}

class Desktop : public ::testing::Test {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        TS_REQUIRE_TOOL("sway");
        TS_REQUIRE_TOOL("grim");
        TS_REQUIRE_TOOL("wtype");
        TS_REQUIRE_TOOL("setpriv");
        // A private /tmp for the installer's fixed files and the compositor.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        std::string e = ts::private_tmp(tmp.path());
        ASSERT_EQ(e, "");
        ASSERT_EQ(mount(console.path().c_str(), "/dev/console", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        bound = true;
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
        std::string config = runtime + "/config";
        ASSERT_TRUE(ts::write_file(config, "output HEADLESS-1 resolution " + std::to_string(out_w) +
                                               "x" + std::to_string(out_h) + "\n"));
        ASSERT_EQ(chown(config.c_str(), 65534, 65534), 0);
        sway = std::make_unique<Child>(
            std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", "sway", "-c", config},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime,
                                     "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                                     "WLR_RENDERER=pixman", "HOME=" + runtime},
            false, [this] {
                int log = open((runtime + "/sway.log").c_str(), O_WRONLY | O_CREAT, 0644);
                dup2(log, 1);
                dup2(log, 2);
            });
        ASSERT_TRUE(wait_for([&] { return access((runtime + "/wayland-1").c_str(), F_OK) == 0; }))
            << "sway did not start";
        input = std::make_unique<Child>(std::vector<std::string>{ts::program("kavrin-test-input"),
                                                                 std::to_string(out_w),
                                                                 std::to_string(out_h)},
                                        client_env(), true);
        ASSERT_EQ(input->read_line(), "ready");
        // The pointer waits in the corner, over no element.
        pointer("move", 0, 0);
    }
    void TearDown() override {
        installer.reset();
        input.reset();
        sway.reset();
        if (bound)
            umount2("/tmp", MNT_DETACH);
    }
    std::vector<std::string> client_env() {
        return {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=wayland-1"};
    }
    std::vector<std::string> installer_env(const std::string &lang) {
        std::vector<std::string> env = client_env();
        env.push_back("KAVRIN_INSTALLER_UP=/tmp/up");
        env.push_back("KAVRIN_INSTALLER_FAKE_DISKS=1");
        env.push_back("KAVRIN_INSTALLER_DATA=" + ts::source_dir() + "/installer");
        env.push_back("KAVRIN_INSTALLER_LANG=" + lang);
        // Erase and install fails to start, which leads to the error page.
        env.push_back("KAVRIN_ISO_BACKEND=/nonexistent/kavrin-iso-install");
        // A test's own settings replace these.
        for (const std::string &x : extra_env) {
            std::string name = x.substr(0, x.find('=') + 1);
            std::erase_if(env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
            env.push_back(x);
        }
        return env;
    }
    void start_installer(const std::string &lang = "en") {
        installer = std::make_unique<Child>(
            std::vector<std::string>{ts::program("kavrin-installer")}, installer_env(lang));
        ASSERT_TRUE(wait_for([] { return access("/tmp/up", F_OK) == 0; }))
            << "no first frame; exit " << installer->poll_exit();
    }
    // Screenshot-mode pictures of every page, for comparison.
    std::string shot(const std::string &name) {
        if (!shots_done) {
            mkdir("/tmp/shots", 0755);
            ts::RunOptions o;
            o.args = {ts::program("kavrin-installer"), "--shot", "/tmp/shots",
                      std::to_string(out_w), std::to_string(out_h)};
            o.env = {"KAVRIN_INSTALLER_DATA=" + ts::source_dir() + "/installer"};
            EXPECT_EQ(ts::run(o).status, 0);
            shots_done = true;
        }
        return "/tmp/shots/" + name + ".png";
    }
    // Captures the compositor's output into /tmp/screen.png.
    bool capture_screen() {
        ts::RunOptions o;
        o.args = {"grim", "/tmp/screen.png"};
        o.env = client_env();
        return ts::run(o).status == 0;
    }
    // Captures the output until it matches the picture (the compositor may
    // still be showing an older frame); returns the last difference.
    double screen_vs(const std::string &picture) {
        double diff = 1.0;
        wait_for(
            [&] {
                if (!capture_screen())
                    return false;
                diff = differing("/tmp/screen.png", picture);
                return diff < 0.005;
            },
            10000ms);
        return diff;
    }
    void key(const std::string &name) {
        ts::RunOptions o;
        o.args = {"wtype", "-k", name};
        o.env = client_env();
        ts::RunResult r = ts::run(o);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    void pointer(const std::string &cmd, int x, int y) {
        ASSERT_TRUE(input->send(cmd + " " + std::to_string(x) + " " + std::to_string(y)));
        ASSERT_EQ(input->read_line(), "ok");
    }
    // The centre of element ID on PAGE, from the hit-list mode.
    std::pair<int, int> where(int id, int page, const std::string &lang_index, int checked = 0) {
        ts::RunOptions o;
        o.args = {ts::program("kavrin-installer"),
                  "--hits",
                  std::to_string(out_w),
                  std::to_string(out_h),
                  std::to_string(page),
                  lang_index,
                  std::to_string(checked),
                  "2",
                  "vda:786432000:1,sda:8589934592:2,nvme0n1:17179869184:0,sdb:68719476736:0",
                  "2"};
        o.env = {"KAVRIN_INSTALLER_DATA=" + ts::source_dir() + "/installer"};
        ts::RunResult r = ts::run(o);
        std::istringstream in(r.out);
        int i, x, y, w, h;
        while (in >> i >> x >> y >> w >> h)
            if (i == id)
                return {x + w / 2, y + h / 2};
        ADD_FAILURE() << "no element " << id << " on page " << page;
        return {0, 0};
    }
    void click(int id, int page, const std::string &lang_index, int checked = 0) {
        auto [x, y] = where(id, page, lang_index, checked);
        pointer("click", x, y);
    }
    // Waits until the trace holds LINES page lines and returns them.
    std::vector<std::string> pages(std::size_t lines) {
        std::vector<std::string> got;
        wait_for([&] {
            got.clear();
            std::istringstream in(ts::read_file("/tmp/kavrin-installer.trace").value_or(""));
            std::string l;
            while (std::getline(in, l))
                if (l.rfind("kavrin-installer: page ", 0) == 0)
                    got.push_back(l.substr(23));
            return got.size() >= lines;
        });
        return got;
    }

    ts::TempDir tmp;
    // The trace goes to the console: a pty stands in for it, so that the
    // machine's own console stays quiet and the test can read it.
    flow::console console;
    // Further environment of the installer, "NAME=value".
    std::vector<std::string> extra_env;
    bool bound = false;
    std::string runtime = "/tmp/run";
    std::unique_ptr<Child> sway, input, installer;
    bool shots_done = false;
};

} // namespace desktop
