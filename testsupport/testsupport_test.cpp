// Checks of the test-support library itself, on plain system programs.
#include "testsupport.h"

#include <sched.h>

TEST(TestSupport, RunCapturesOutputStatusAndInput) {
    // `cat` ends only if run() closes the input after feeding it, so a missing close would show up
    // as a timeout.
    auto r = ts::run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(TestSupport, RunEnvironmentAndTimeout) {
    ts::RunOptions o;
    o.args = {"/bin/sh", "-c", "echo \"$A\"; sleep 5"};
    o.env = {"A=b"};
    // Cuts the sleep short; the line echoed before it must survive the kill.
    o.timeout_ms = 300;
    auto r = ts::run(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "b\n");
}

TEST(TestSupport, PtyIsControllingTerminal) {
    auto p = ts::Pty::spawn({.args = {"/bin/sh", "-c", "tty; read x; echo got=$x"}});
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->expect("/dev/pts/"));
    p->send("abc\n");
    // The terminal echoes the typed "abc" as well, so only the "got=" prefix proves that the
    // script read it.
    EXPECT_TRUE(p->expect("got=abc"));
    EXPECT_EQ(p->wait(), 0);
}

TEST(TestSupport, NamespacesAreFresh) {
    TS_REQUIRE_ROOT();
    auto msg = ts::in_net_mount_ns([] {
        auto r = ts::sh("ip -o link show | wc -l");
        return r.out == "1\n" ? std::string() : "expected only lo, got " + r.out;
    });
    EXPECT_EQ(msg, "");
}
