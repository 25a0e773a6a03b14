// The installer's side of an installation, run for real: spawn_backend
// starts a stand-in back end that copies a GPT system image onto a disk
// image with dd and grows it with the real kavrin-gptgrow; poll_backend
// follows its progress file and log until the outcome, and a stand-in
// language-setting program records what it is given.
#include "backend.h"
#include "disks.h"
#include "flow_env.h"
#include "installer.h"
#include "progress.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The system image: a small ESP and a root partition that starts here.
constexpr const char *payload_layout = "sgdisk -o -n 1:2048:+2M -c 1:ESP -n 2:0:0 -c 2:root";
constexpr long root_start = 6144;

struct outcome_case {
    const char *name;
    const char *mode;    // STANDIN_MODE
    const char *dry;     // KAVRIN_INSTALLER_DRY, null for unset
    const char *setlang; // "" the stand-in, "missing", or "fail"
    int page;            // the page the outcome leads to
    int rc;              // child_rc
    bool dry_done;
    const char *err;           // err_msg
    const char *setlang_args;  // what set-language received, null for not run
    const char *setlang_trace; // the trace line's data, null for none
    const char *args;          // the back end's arguments
};

void PrintTo(const outcome_case &c, std::ostream *os) {
    *os << c.name;
}

const outcome_case outcome_cases[] = {
    {"success", "ok", nullptr, "", PAGE_DONE, 0, false, "", "vdb\n6144\nen\n", "saved",
     "--disk vdb --yes-erase vdb"},
    {"error_line", "error", nullptr, "", PAGE_ERROR, 1, false,
     "writing failed (rc=1). /dev/vdb is now INCOMPLETE and will not boot.", nullptr, nullptr,
     "--disk vdb --yes-erase vdb"},
    {"killed", "kill", nullptr, "", PAGE_ERROR, 137, false,
     "The installer ended unexpectedly (code 137).", nullptr, nullptr,
     "--disk vdb --yes-erase vdb"},
    {"zero_below_100", "short", nullptr, "", PAGE_ERROR, 0, false,
     "The installer ended unexpectedly (code 0).", nullptr, nullptr, "--disk vdb --yes-erase vdb"},
    {"dry_run", "ok", "1", "", PAGE_DONE, 0, true, "", nullptr, nullptr,
     "--disk vdb --yes-erase vdb --dry-run"},
    {"dry_zero_below_100", "short", "0", "", PAGE_DONE, 0, true, "", nullptr, nullptr,
     "--disk vdb --yes-erase vdb"},
    {"dry_zero_full_install", "ok", "0", "", PAGE_DONE, 0, false, "", nullptr, nullptr,
     "--disk vdb --yes-erase vdb"},
    {"no_grow_line", "nogrow", nullptr, "", PAGE_DONE, 0, false, "", nullptr,
     "no GROW line: language not saved", "--disk vdb --yes-erase vdb"},
    {"setlang_fails", "ok", nullptr, "fail", PAGE_DONE, 0, false, "", "vdb\n6144\nen\n", "FAILED",
     "--disk vdb --yes-erase vdb"},
    {"setlang_missing", "ok", nullptr, "missing", PAGE_DONE, 0, false, "", nullptr, "cannot run",
     "--disk vdb --yes-erase vdb"},
};

class Flow : public ::testing::TestWithParam<outcome_case> {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        TS_REQUIRE_TOOL("sgdisk");
        payload = dir.file("payload");
        disks_dir = dir.file("disks");
        ASSERT_EQ(ts::sh("mkdir -p " + payload + " " + disks_dir).status, 0);
        std::string img = payload + "/system.img";
        ASSERT_EQ(
            ts::sh("truncate -s 8M " + img + " && " + payload_layout + " " + img + " >/dev/null")
                .status,
            0);
        ASSERT_EQ(ts::sh("truncate -s 32M " + disks_dir + "/vdb.img").status, 0);
        ts::write_file(payload + "/manifest", "IMG_BYTES=8388608\nIMG_NAME=\"test\"\n");
    }

    // Runs BODY in a mount namespace of its own with a private /tmp, the
    // environment the installer is started with for C, and one usable disk
    // selected: what failed in the set-up, else what BODY returns.
    std::string in_flow(const outcome_case &c,
                        const std::function<std::string(flow::checks &)> &body) {
        return flow::in_private_tmp(dir.path(), console.path(), [&] {
            prepare(c);
            flow::checks ck;
            return body(ck);
        });
    }

    void prepare(const outcome_case &c) {
        ::setenv("KAVRIN_PAYLOAD", payload.c_str(), 1);
        ::setenv("KAVRIN_ISO_BACKEND",
                 ts::source_dir().append("/installer/tests/standin-backend.sh").c_str(), 1);
        std::string setlang = ts::source_dir() + "/installer/tests/standin-setlang.sh";
        if (std::strcmp(c.setlang, "missing") == 0)
            setlang = dir.file("no-such-setlang");
        ::setenv("KAVRIN_ISO_SETLANG", setlang.c_str(), 1);
        ::setenv("STANDIN_SETLANG_OUT", dir.file("setlang.out").c_str(), 1);
        ::setenv("STANDIN_SETLANG_RC", std::strcmp(c.setlang, "fail") == 0 ? "1" : "0", 1);
        ::setenv("STANDIN_DISKS", disks_dir.c_str(), 1);
        ::setenv("STANDIN_GPTGROW", ts::program("kavrin-gptgrow").c_str(), 1);
        ::setenv("STANDIN_MODE", c.mode, 1);
        ::setenv("STANDIN_RECORD", dir.file("record").c_str(), 1);
        if (c.dry)
            ::setenv("KAVRIN_INSTALLER_DRY", c.dry, 1);
        else
            ::unsetenv("KAVRIN_INSTALLER_DRY");
        load_manifest();
        fake = 0;
        ndisks = 1;
        disks[0] = disk{"vdb", "Virtual disk", "virtio", 32 << 20, 0};
        sel = 0;
        lang = 2;
        page = PAGE_CONFIRM;
        focus_id = ID_ERASE;
    }

    // Polls as the install page does until the back end is reaped.
    static bool run_to_end() {
        std::int64_t give_up = now_ms() + 60000;
        while (!child_done && now_ms() < give_up) {
            poll_backend();
            ::usleep(10000);
        }
        return child_done;
    }

    ts::TempDir dir;
    flow::console console;
    std::string payload, disks_dir;
};

TEST_P(Flow, Outcome) {
    const outcome_case c = GetParam();
    std::string failed = in_flow(c, [&](flow::checks &ck) -> std::string {
        ck.eq(spawn_backend(), 0, "spawn_backend");
        ck.eq(page, static_cast<int>(PAGE_CONFIRM), "page after the start");
        ck.eq(ts::read_file(pid_path).value_or("none"), std::to_string(child) + "\n", "pid file");
        if (!run_to_end())
            return ck.text + "the back end never ended";
        ck.eq(page, c.page, "page");
        ck.eq(focus_id, 0, "focus");
        ck.eq(child_rc, c.rc, "child_rc");
        ck.eq(dry_done != 0, c.dry_done, "dry_done");
        ck.eq(std::string(err_msg), std::string(c.err), "err_msg");
        // Once reaped, polling changes nothing more.
        ck.eq(poll_backend(), 0, "poll after the outcome");

        std::string record = ts::read_file(dir.file("record")).value_or("");
        ck.has(record, "args: " + std::string(c.args) + "\n", "arguments");
        std::string trace = ts::read_file(trace_path).value_or("");
        std::string want_page = std::string("kavrin-installer: page ") +
                                (c.page == PAGE_DONE ? "done" : "error") + "\n";
        ck.has(trace, want_page, "trace");
        ck.eq(console.read_all(trace.size()), trace, "console");
        auto setlang = ts::read_file(dir.file("setlang.out"));
        if (c.setlang_args)
            ck.eq(setlang.value_or("not run"), std::string(c.setlang_args), "set-language");
        else
            ck.eq(setlang.has_value(), false, "set-language ran");
        if (c.setlang_trace)
            ck.has(trace, "kavrin-installer: setlang " + std::string(c.setlang_trace) + "\n",
                   "setlang trace");
        else
            ck.lacks(trace, "setlang", "setlang trace");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

INSTANTIATE_TEST_SUITE_P(Backend, Flow, ::testing::ValuesIn(outcome_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole copy as the install page sees it: the back end's start, its
// progress half-way, the real copy and grow, and a disk image that the
// partitioning tool finds sound afterwards.
TEST_F(Flow, InstallsOntoTheDiskImage) {
    const outcome_case c = outcome_cases[0];
    std::string failed = in_flow(c, [&](flow::checks &ck) -> std::string {
        std::string hold = dir.file("hold");
        ::setenv("STANDIN_HOLD", hold.c_str(), 1);
        if (spawn_backend() != 0)
            return "spawn_backend failed: " + std::string(err_msg);
        std::int64_t give_up = now_ms() + 30000;
        while (prog_pct != 42 && now_ms() < give_up) {
            poll_backend();
            ::usleep(10000);
        }
        ck.eq(prog_pct, 42, "percentage half-way");
        ck.eq(std::string(prog_text), std::string("writing: 4 of 8 MiB"), "progress text");
        char sub[200];
        progress_subtitle(sub, sizeof sub);
        ck.eq(std::string(sub), std::string("Written 4 MiB of 8 MiB"), "subtitle");
        ck.eq(stage_of(prog_pct), 1, "stage");
        ck.eq(page, static_cast<int>(PAGE_CONFIRM), "page while running");

        std::string record = ts::read_file(dir.file("record")).value_or("");
        ck.has(record, "session: " + std::to_string(child) + " pid: " + std::to_string(child),
               "own session");
        ck.has(record, "stdin: /dev/null\n", "standard input");
        ck.has(record, "stdout: /tmp/kavrin-installer.log\n", "standard output");
        ck.has(record, "stderr: /tmp/kavrin-installer.log\n", "standard error");
        ck.has(record, "KAVRIN_NO_REBOOT=1\n", "environment");
        ck.has(record, "KAVRIN_PROGRESS_FILE=/tmp/kavrin-installer.progress\n", "environment");
        ck.has(record, "KAVRIN_PAYLOAD=" + payload + "\n", "environment");

        ts::write_file(hold, "");
        if (!run_to_end())
            return ck.text + "the back end never ended";
        ck.eq(page, static_cast<int>(PAGE_DONE), "page");
        ck.eq(prog_pct, 100, "percentage");
        ck.eq(dd_frac, 1.0, "fraction");
        std::string log = ts::read_file(log_path).value_or("");
        ck.has(log, "8388608 bytes (8.4 MB, 8.0 MiB) copied", "dd's status line");
        ck.has(log, "GROW part=2 start=6144 ", "the grower's line");
        ck.eq(nerr_log, 4, "kept log lines");
        ck.eq(std::string(err_log[nerr_log - 1]), std::string("finished"), "last log line");

        ts::RunResult v = ts::run({"sgdisk", "-v", disks_dir + "/vdb.img"});
        ck.has(v.out, "No problems found.", "sgdisk -v");
        ts::RunResult i = ts::run({"sgdisk", "-i", "2", disks_dir + "/vdb.img"});
        ck.has(i.out, "First sector: " + std::to_string(root_start), "root partition");
        ck.has(i.out, "Partition name: 'root'", "root partition");
        ck.lacks(i.out, "Last sector: 16350 ", "root partition grown");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

// A back end that cannot be started leads to the error page at once, with
// no pid file, not even an earlier back end's; one without a usable disk
// selected is never started.
TEST_F(Flow, CannotStart) {
    const outcome_case c = outcome_cases[0];
    std::string failed = in_flow(c, [&](flow::checks &ck) -> std::string {
        ::setenv("KAVRIN_ISO_BACKEND", dir.file("no-such-backend").c_str(), 1);
        // What an earlier back end left.
        ts::write_file(pid_path, "12345\n");
        std::int64_t before = now_ms();
        ck.eq(spawn_backend(), -1, "spawn_backend");
        ck.eq(child, 0, "child");
        ck.eq(page, static_cast<int>(PAGE_ERROR), "page");
        ck.eq(std::string(err_msg), std::string("Cannot start kavrin-iso-install."), "err_msg");
        ck.eq(ts::read_file(pid_path).has_value(), false, "pid file");
        ck.eq(t_start_ms >= before, true, "start time");

        ::setenv("KAVRIN_ISO_BACKEND",
                 (ts::source_dir() + "/installer/tests/standin-backend.sh").c_str(), 1);
        page = PAGE_CONFIRM;
        for (int bad : {-1, 1}) {
            disks[0].state = bad == -1 ? 0 : 1;
            sel = bad == -1 ? -1 : 0;
            ck.eq(spawn_backend(), -1, "spawn without a usable disk");
            ck.eq(ts::read_file(dir.file("record")).has_value(), false, "back end started");
        }
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

// A second confirmation after a failure starts afresh: the progress state
// is reset and the log is truncated.
TEST_F(Flow, SecondAttemptStartsAfresh) {
    outcome_case c = outcome_cases[1];
    std::string failed = in_flow(c, [&](flow::checks &ck) -> std::string {
        spawn_backend();
        if (!run_to_end())
            return "first run never ended";
        ck.eq(page, static_cast<int>(PAGE_ERROR), "first outcome");
        ::setenv("STANDIN_MODE", "ok", 1);
        page = PAGE_CONFIRM;
        ck.eq(spawn_backend(), 0, "second start");
        ck.eq(std::string(err_msg), std::string(""), "err_msg reset");
        ck.eq(prog_pct, 0, "percentage reset");
        ck.eq(nerr_log, 0, "log lines reset");
        if (!run_to_end())
            return ck.text + "second run never ended";
        ck.eq(page, static_cast<int>(PAGE_DONE), "second outcome");
        ck.lacks(ts::read_file(log_path).value_or(""), "INCOMPLETE", "old log");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

} // namespace

namespace {

// Files longer than what one poll reads: the progress file's newest lines
// count, and a log line cut by the start of the tail is left out, so that a
// piece of an old copy status cannot pass for a new one.
TEST(Poll, TailsOfLongFiles) {
    TS_REQUIRE_ROOT();
    ts::TempDir dir;
    flow::console console;
    std::string failed = flow::in_private_tmp(dir.path(), console.path(), [&]() -> std::string {
        flow::checks ck;
        child = 0;
        img_bytes = 12955173888ULL;
        prog_pct = 0;
        dd_frac = 0.25;
        std::string progress;
        for (int i = 0; progress.size() < 20000; ++i)
            progress += "PROGRESS " + std::to_string(i % 90) + " writing: " + std::to_string(i) +
                        " of 12355 MiB\n";
        progress += "PROGRESS 100 done\n";
        ts::write_file(prog_path, progress);

        // The tail starts 6000 bytes before the end, two characters into
        // the status line.
        std::string status = "6477586944 bytes (6.5 GB, 6.0 GiB) copied, 30 s, 215 MB/s\n";
        std::string rest;
        while (rest.size() + status.size() - 2 < 6000)
            rest += "GROW part=2 start=34816 old_end=1 new_end=2 disk_sectors=3\n";
        rest.resize(6000 - (status.size() - 2));
        rest.back() = '\n';
        ts::write_file(log_path, "earlier\n" + status + rest);
        ck.eq(poll_backend(), 1, "change");
        ck.eq(prog_pct, 100, "percentage from the newest line");
        ck.eq(std::string(prog_text), std::string("done"), "text from the newest line");
        ck.eq(dd_frac, 0.25, "fraction untouched by the cut status line");
        ck.eq(std::string(dd_speed), std::string(""), "speed");

        // Starting exactly at a line, that line counts.
        ts::write_file(log_path,
                       "earlier\n" + status + std::string(6000 - status.size() - 1, 'x') + "\n");
        poll_backend();
        ck.eq(dd_frac, 0.5, "fraction from a whole status line");
        ck.eq(std::string(dd_speed), std::string("215 MB/s"), "speed from a whole status line");

        // While the copy runs, its status lines follow each other ended by
        // carriage returns only: the newest one counts.
        std::string running = "copying\n";
        long long n = 0;
        while (running.size() < (1 << 20)) {
            n += 1000;
            running += "\r" + std::to_string(n) + " bytes (1 GB) copied, 1 s, " +
                       std::to_string(n % 997) + " MB/s";
        }
        ts::write_file(log_path, running);
        poll_backend();
        ck.eq(dd_frac, static_cast<double>(n) / 12955173888.0, "fraction while copying");
        ck.eq(std::string(dd_speed), std::to_string(n % 997) + " MB/s", "speed while copying");
        ck.eq(std::string(err_log[nerr_log - 1]).rfind(std::to_string(n) + " bytes", 0),
              std::size_t(0), "last line while copying");

        trace("page", std::string(300, 'p').c_str());
        std::string t = ts::read_file(trace_path).value_or("");
        ck.eq(t.size(), std::size_t(199), "trace line length");
        ck.eq(t.back(), '\n', "trace line end");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

// A back end that writes its last progress line and exits while a poll is
// under way, after the poll has read the progress file and before it looks
// for the exit: that install succeeded, and the outcome must say so. The
// log is a FIFO here, so the poll waits in it until the back end has ended.
TEST(Poll, LastLineWrittenJustBeforeTheExit) {
    TS_REQUIRE_ROOT();
    ts::TempDir dir;
    flow::console console;
    std::string failed = flow::in_private_tmp(dir.path(), console.path(), [&]() -> std::string {
        ::unsetenv("KAVRIN_INSTALLER_DRY");
        ::setenv("KAVRIN_ISO_SETLANG", dir.file("no-such-setlang").c_str(), 1);
        fake = 0;
        ndisks = 1;
        disks[0] = disk{"vdb", "Virtual disk", "virtio", 32 << 20, 0};
        sel = 0;
        page = PAGE_INSTALL;
        prog_pct = 42;
        err_msg[0] = '\0';
        ts::write_file(prog_path, "PROGRESS 42 writing: 4 of 8 MiB\n");
        if (::mkfifo(log_path, 0644) != 0)
            return "mkfifo failed";
        int in = ::inotify_init1(IN_CLOEXEC);
        if (in < 0 || ::inotify_add_watch(in, prog_path, IN_CLOSE_NOWRITE) < 0)
            return "inotify failed";
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0)
            return "pipe failed";
        pid_t pid = ::fork();
        if (pid == 0) {
            char c;
            if (::read(go[0], &c, 1) == 1) {
                int fd = ::open(prog_path, O_WRONLY | O_APPEND);
                const char line[] = "PROGRESS 100 done\n";
                if (fd < 0 || ::write(fd, line, sizeof line - 1) != ssize_t(sizeof line - 1))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(go[0]);
        child = pid;
        child_done = 0;
        child_rc = 0;

        std::thread backend_end([&] {
            // Once the poll has read the progress file, the back end writes
            // its last line and ends; then the poll may go on, and later
            // ones find an ordinary log.
            pollfd p{in, POLLIN, 0};
            bool read_once = ::poll(&p, 1, 10000) == 1;
            if (read_once) {
                [[maybe_unused]] ssize_t n = ::write(go[1], "x", 1);
                siginfo_t si;
                ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOWAIT);
            }
            ::close(::open(log_path, read_once ? O_WRONLY : O_RDWR));
            ::unlink(log_path);
            ts::write_file(log_path, "");
        });
        flow::checks ck;
        poll_backend();
        backend_end.join();
        for (int i = 0; i < 10 && !child_done; ++i)
            poll_backend();
        ::close(go[1]);
        ::close(in);
        ck.eq(child_done, 1, "reaped");
        ck.eq(child_rc, 0, "child_rc");
        ck.eq(prog_pct, 100, "percentage");
        ck.eq(page, static_cast<int>(PAGE_DONE), "page");
        ck.eq(std::string(err_msg), std::string(""), "err_msg");
        return ck.text;
    });
    EXPECT_EQ(failed, "");
}

} // namespace
