// kavrin-getty driven for real: as root, on a pty bound onto /dev/tty5 in a
// fresh mount and UTS namespace whose /etc holds the test's login files. The
// accounts' shell is the report program, which tells what the session gave it.
#include "login_env.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using gt::Dialogue;
using gt::Scene;

constexpr int alice_uid = 4242;
constexpr char alice_password[] = "wonderland";
constexpr char root_password[] = "rootpw";
// `openssl passwd -6 -salt gettytest sesame`
constexpr char sesame_hash[] = "$6$gettytest$0pluoIB74kACNrxjZrJccSAEvAbvLrTbWQN3F9IAUK8Ot/"
                               "FLOPLkf0dxymtJgLPwjjwL5TDFQ1b9asuFHnIdt.";

std::string release() {
    utsname u{};
    uname(&u);
    return u.release;
}

std::string machine() {
    utsname u{};
    uname(&u);
    return u.machine;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &e : v)
        s += e + "\n";
    return s;
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The accounts every test starts from:
//   alice (4242) with a password in the shadow file,
//   bob (4243) without a password,
//   root with a password,
// all with the report program as their shell.
class GettyLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        TS_REQUIRE_ROOT();
        TS_REQUIRE_TOOL("openssl");
        shell = gt::install_shell(dir, "report");
        ASSERT_FALSE(shell.empty());
        home = dir.file("alice");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        std::string alice_hash = gt::sha512(alice_password);
        ASSERT_TRUE(alice_hash.starts_with("$6$")) << alice_hash;
        root_hash = gt::sha512(root_password);
        scene.etc["passwd"] = gt::passwd_line("root", "x", 0, 0, "/", shell) +
                              gt::passwd_line("alice", "x", alice_uid, alice_uid, home, shell) +
                              gt::passwd_line("bob", "", 4243, 4243, home, shell);
        scene.etc["shadow"] = "root:" + root_hash + ":19000:0:99999:7:::\n" +
                              "alice:" + alice_hash + ":19000:0:99999:7:::\n";
        scene.etc["group"] = "root:x:0:\nalice:x:4242:\nstaff:x:5000:alice,bob\n"
                             "wheel:x:5001:root,alice\n";
        scene.etc["motd"] = "Message of the day\n";
        scene.etc["issue"] = "Issue for \\l on \\n\n";
    }

    // Adds passwd lines after the standard ones.
    void add_accounts(const std::string &lines) { scene.etc["passwd"] += lines; }

    // Runs the scene and returns what the report shell saw, with its
    // expected run status of 0.
    gt::Report login_ok(const std::function<void(Dialogue &)> &script) {
        outcome = gt::run_getty(scene, script);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        auto r = gt::parse_report(outcome.output);
        EXPECT_TRUE(r.found) << outcome.output;
        return r;
    }

    ts::TempDir dir;
    std::string shell, home, root_hash;
    Scene scene;
    gt::Outcome outcome;
};

void log_in(Dialogue &d, const std::string &name, const std::string &password) {
    d.expect("kavrintest login: ");
    d.send(name + "\n");
    d.expect("Password: ");
    d.send_hidden(password + "\n");
}

void log_in_without_password(Dialogue &d, const std::string &name) {
    d.expect("kavrintest login: ");
    d.send(name + "\n");
}

// ---- the session ------------------------------------------------------------

TEST_F(GettyLogin, SessionIsSetUpForTheUser) {
    // Dispositions, a signal mask, an environment and a descriptor opened
    // with root's rights, inherited from whoever started the program, none of
    // which may reach the session.
    scene.env = {"LEAKED=yes", "PATH=/nowhere", "LANG=xx_XX", "HOME=/tmp"};
    scene.in_child = [] {
        int shadow = open("/etc/shadow", O_RDONLY);
        if (shadow < 0 || dup2(shadow, 9) != 9)
            _exit(125);
        close(shadow);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGUSR2, SIG_IGN);
        // The C library's own two real-time signals, ignored the way make
        // leaves them for its children; only the kernel call reaches them.
        for (int sig : {32, 33}) {
            struct {
                void (*handler)(int);
                unsigned long flags;
                void (*restorer)();
                unsigned long mask;
            } ign{SIG_IGN, 0, nullptr, 0};
            syscall(SYS_rt_sigaction, sig, &ign, nullptr, sizeof ign.mask);
        }
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, nullptr);
    };
    // Odd modes on the terminal beforehand, which the program must replace.
    scene.before_start = [](int master) {
        termios t{};
        tcgetattr(master, &t);
        t.c_iflag |= IXANY | INLCR | IGNCR;
        t.c_oflag |= OCRNL;
        t.c_cflag |= PARENB;
        t.c_lflag |= TOSTOP | NOFLSH | ECHONL;
        t.c_cc[VERASE] = 0x08;
        t.c_cc[VMIN] = 4;
        tcsetattr(master, TCSANOW, &t);
    };
    auto r = login_ok([](Dialogue &d) { log_in(d, "alice", alice_password); });

    EXPECT_TRUE(outcome.output.starts_with("Issue for tty5 on kavrintest\nkavrintest login: alice\n"
                                           "Password: \n"))
        << outcome.output;
    EXPECT_EQ(outcome.output.find(alice_password), std::string::npos) << "the password was echoed";
    EXPECT_NE(outcome.output.find("Message of the day\nREPORT-BEGIN"), std::string::npos);

    EXPECT_EQ(r["argv0"], "-report");
    EXPECT_EQ(r["argc"], "1");
    EXPECT_EQ(r["uids"], "4242,4242,4242");
    EXPECT_EQ(r["gids"], "4242,4242,4242");
    EXPECT_EQ(r["groups"], "4242,5000,5001");
    EXPECT_EQ(r["regain_root"], "no");
    EXPECT_EQ(r["dumpable"], "1");
    EXPECT_EQ(r["cwd"], home);
    EXPECT_EQ(joined(r.env),
              joined({"HOME=" + home, "USER=alice", "LOGNAME=alice", "SHELL=" + shell, "TERM=linux",
                      "PATH=/usr/local/bin:/usr/bin:/bin"}));
    EXPECT_EQ(r["sigign"], "0000000000000000");
    EXPECT_EQ(r["sigblk"], "0000000000000000");
    EXPECT_EQ(r["tty_owner"], "4242:4242");
    EXPECT_EQ(r["tty_mode"], "0600");
    EXPECT_EQ(r["ttyname"], "/dev/tty5");
    EXPECT_EQ(r["ctty"], "yes");
    EXPECT_EQ(r["foreground"], "yes");
    EXPECT_EQ(r["fds"], "0,1,2");

    auto octal = [](unsigned v) {
        char buf[32];
        snprintf(buf, sizeof buf, "%#o", v);
        return std::string(buf);
    };
    EXPECT_EQ(r["iflag"], octal(ICRNL | IXON | IUTF8));
    EXPECT_EQ(r["oflag"], octal(OPOST | ONLCR));
    EXPECT_EQ(r["cflag_bits"], octal(CS8 | CREAD | HUPCL));
    EXPECT_EQ(r["lflag"], octal(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN));
    // INTR QUIT ERASE KILL EOF TIME MIN START STOP SUSP
    EXPECT_EQ(r["cc"], "031c7f1504000111131a");
}

TEST_F(GettyLogin, RootLogsInWithTheSystemPath) {
    auto r = login_ok([](Dialogue &d) { log_in(d, "root", root_password); });
    EXPECT_EQ(r["uids"], "0,0,0");
    EXPECT_EQ(r["cwd"], "/");
    EXPECT_EQ(joined(r.env),
              joined({"HOME=/", "USER=root", "LOGNAME=root", "SHELL=" + shell, "TERM=linux",
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}));
}

TEST_F(GettyLogin, YescryptHashesWork) {
    TS_REQUIRE_TOOL("mkpasswd");
    std::string hash = gt::yescrypt("sesame");
    ASSERT_TRUE(hash.starts_with("$y$")) << hash;
    add_accounts(gt::passwd_line("yes", hash, 4244, 4244, home, shell));
    auto r = login_ok([](Dialogue &d) { log_in(d, "yes", "sesame"); });
    EXPECT_EQ(r["uids"], "4244,4244,4244");
}

// An empty hash, in passwd or as an empty shadow field, logs in without a
// password prompt.
TEST_F(GettyLogin, EmptyHashesNeedNoPassword) {
    add_accounts(gt::passwd_line("carol", "x", 4245, 4245, home, shell));
    scene.etc["shadow"] += "carol::19000::::::\n";
    for (const auto &[name, uid] : {std::pair{"bob", "4243"}, std::pair{"carol", "4245"}}) {
        SCOPED_TRACE(name);
        auto r = login_ok([&](Dialogue &d) { log_in_without_password(d, name); });
        EXPECT_EQ(r["uids"], std::string(uid) + "," + uid + "," + uid);
        EXPECT_EQ(outcome.output.find("Password:"), std::string::npos);
    }
}

// An expiry date in the future, or none, does not stand in the way.
TEST_F(GettyLogin, AccountsNotYetExpiredLogIn) {
    add_accounts(gt::passwd_line("ivy", "x", 4255, 4255, home, shell));
    for (const char *date : {"", "0", "99999"}) {
        SCOPED_TRACE(date);
        scene.etc["shadow"] =
            std::string("ivy:") + sesame_hash + ":19000:0:99999:7::" + date + ":\n";
        auto r = login_ok([](Dialogue &d) { log_in(d, "ivy", "sesame"); });
        EXPECT_EQ(r["uids"], "4255,4255,4255");
    }
}

TEST_F(GettyLogin, GroupsStopAtSixtyFour) {
    std::string groups = "alice:x:4242:\n";
    std::string expected = "4242";
    for (int i = 0; i < 70; ++i) {
        groups += "g" + std::to_string(i) + ":x:" + std::to_string(6000 + i) + ":bob,alice\n";
        if (i < 63)
            expected += "," + std::to_string(6000 + i);
    }
    scene.etc["group"] = groups;
    auto r = login_ok([](Dialogue &d) { log_in(d, "alice", alice_password); });
    EXPECT_EQ(r["groups"], expected);
}

TEST_F(GettyLogin, LastLangLineWinsWithItsQuotes) {
    scene.etc["locale.conf"] = "LANG=C.UTF-8\nLC_TIME=C\nLANG=\"zh_TW.UTF-8\"\n";
    auto r = login_ok([](Dialogue &d) { log_in(d, "alice", alice_password); });
    EXPECT_EQ(joined(r.env),
              joined({"HOME=" + home, "USER=alice", "LOGNAME=alice", "SHELL=" + shell, "TERM=linux",
                      "LANG=\"zh_TW.UTF-8\"", "PATH=/usr/local/bin:/usr/bin:/bin"}));
}

TEST_F(GettyLogin, MissingHomeStartsInRoot) {
    add_accounts(gt::passwd_line("dora", "", 4246, 4246, "/nonexistent/dora", shell));
    auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "dora"); });
    EXPECT_NE(outcome.output.find("No home directory /nonexistent/dora, using /\n"),
              std::string::npos);
    EXPECT_EQ(r["cwd"], "/");
    EXPECT_EQ(r.env.at(0), "HOME=/nonexistent/dora");
}

// Where the shell comes from when the account names none. /bin is a link to
// /usr/bin here, so /usr/bin/kavrin-sh is what /bin/kavrin-sh finds.
TEST_F(GettyLogin, ShellFallBacks) {
    add_accounts(gt::passwd_line("eve", "", 4247, 4247, home, ""));
    struct Case {
        std::string name;
        std::vector<std::string> args;
        mode_t kavrin_sh_mode; // 0: no kavrin-sh
        std::string shell_env, argv0;
    } cases[] = {
        {"-l shell", {"-l", shell, "tty5"}, 0755, "SHELL=" + shell, "-report"},
        {"kavrin-sh", {"tty5"}, 0755, "SHELL=/bin/kavrin-sh", "-kavrin-sh"},
        {"kavrin-sh not executable", {"tty5"}, 0644, "SHELL=/bin/sh", "-sh"},
        {"none", {"tty5"}, 0, "SHELL=/bin/sh", "-sh"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene.args = c.args;
        scene.usr_bin.clear();
        if (c.kavrin_sh_mode)
            scene.usr_bin["kavrin-sh"] = {shell, c.kavrin_sh_mode};
        scene.binds = {{"/bin/sh", shell}};
        auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "eve"); });
        EXPECT_EQ(r["argv0"], c.argv0);
        EXPECT_EQ(r.env.at(3), c.shell_env);
    }
}

// A name beyond 63 characters and a password beyond 255 lose their tails,
// which are not carried over to the next prompt either.
TEST_F(GettyLogin, LongInputIsCut) {
    std::string name(63, 'n'), password(255, 'p');
    add_accounts(gt::passwd_line(name, gt::sha512(password), 4248, 4248, home, shell));
    auto r = login_ok([&](Dialogue &d) {
        log_in(d, name + std::string(40, 'N'), password + std::string(40, 'P'));
    });
    EXPECT_EQ(r["uids"], "4248,4248,4248");
    EXPECT_EQ(r.env.at(1), "USER=" + name);
}

// The tail of an overlong name is read and dropped, not left for the next
// prompt: a password-less account held back by /etc/nologin goes straight
// back to the login prompt, which must then wait for new input.
TEST_F(GettyLogin, LongNameIsNotCarriedToTheNextPrompt) {
    std::string name(63, 'n');
    add_accounts(gt::passwd_line(name, "", 4248, 4248, home, shell));
    scene.etc["nologin"] = "closed\n";
    outcome = gt::run_getty(scene, [&](Dialogue &d) {
        d.expect("kavrintest login: ");
        d.send(name + std::string(40, 'N') + "\n");
        d.expect("closed\n\nSystem is not accepting logins right now.\n\n");
        d.expect("kavrintest login: ");
        d.send("\x04");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(count(outcome.output, "login: "), 2u);
    EXPECT_EQ(outcome.output.find("Password"), std::string::npos) << outcome.output;
}

TEST_F(GettyLogin, NonNumericUidLineIsSkipped) {
    add_accounts("frank:x:abc:4249::" + home + ":" + shell + "\n" +
                 gt::passwd_line("frank", "", 4249, 4249, home, shell));
    auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "frank"); });
    EXPECT_EQ(r["uids"], "4249,4249,4249");
}

// ---- terminals ------------------------------------------------------------

TEST_F(GettyLogin, TerminalNamesAndTypes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> tty_paths;
        bool fresh_devpts;
        std::string shown, term, ttyname;
    } cases[] = {
        {{"tty5"}, {"/dev/tty5"}, false, "tty5", "linux", "/dev/tty5"},
        {{"/dev/tty2"}, {"/dev/tty2"}, false, "tty2", "linux", "/dev/tty2"},
        {{"ttyS0"}, {"/dev/ttyS0"}, false, "ttyS0", "vt100", "/dev/ttyS0"},
        {{"/dev/pts/0"}, {}, true, "pts/0", "vt100", "/dev/pts/0"},
        {{"tty5", "xterm-256color", "ignored"},
         {"/dev/tty5"},
         false,
         "tty5",
         "xterm-256color",
         "/dev/tty5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        scene.args = c.args;
        scene.tty_paths = c.tty_paths;
        scene.fresh_devpts = c.fresh_devpts;
        auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
        EXPECT_TRUE(outcome.output.starts_with("Issue for " + c.shown + " on kavrintest\n"))
            << outcome.output;
        EXPECT_EQ(r.env.at(4), "TERM=" + c.term);
        EXPECT_EQ(r["ttyname"], c.ttyname);
        EXPECT_EQ(r["ctty"], "yes");
        EXPECT_EQ(r["tty_owner"], "4243:4243");
    }
}

// "-" keeps the terminal the program was given; it is shown as "tty".
TEST_F(GettyLogin, DashUsesTheStandardInput) {
    scene.args = {"-i", "/nonexistent/issue", "-"};
    scene.tty_paths = {};
    scene.controlling = true;
    auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_TRUE(
        outcome.output.starts_with("\nKavrin OS " + release() + " (tty)\n\nkavrintest login: "))
        << outcome.output;
    EXPECT_EQ(r.env.at(4), "TERM=vt100");
    EXPECT_EQ(r["ctty"], "yes");
}

TEST_F(GettyLogin, BuiltInBannerWithoutIssueFile) {
    scene.etc_missing = {"issue"};
    scene.etc.erase("issue");
    login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_TRUE(
        outcome.output.starts_with("\nKavrin OS " + release() + " (tty5)\n\nkavrintest login: "))
        << outcome.output;
}

TEST_F(GettyLogin, IssueEscapes) {
    std::string issue = dir.file("issue");
    ts::write_file(issue, "s=\\s n=\\n r=\\r m=\\m l=\\l x=\\x bs=\\\\ end\\");
    scene.args = {"-i", issue, "tty5"};
    login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_TRUE(outcome.output.starts_with("s=Linux n=kavrintest r=" + release() + " m=" +
                                           machine() + " l=tty5 x=x bs=\\ endkavrintest login: "))
        << outcome.output;
}

TEST_F(GettyLogin, EmptyNodeNameShowsKavrin) {
    scene.hostname = "";
    login_ok([](Dialogue &d) {
        d.expect("Issue for tty5 on \nkavrin login: ");
        d.send("bob\n");
    });
}

// Started by hand as a job of a shell on another terminal, the program
// leads no session and cannot make the named terminal its controlling one.
// The terminal it was started from must not be hung up for that: it is the
// controlling terminal of whoever started the program.
TEST_F(GettyLogin, TerminalOfWhoeverStartedItIsNotHungUp) {
    std::string verdict = dir.file("verdict");
    scene.in_child = [verdict] {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[64];
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0)
            _exit(125);
        int own = open(name, O_RDWR);
        if (own < 0 || ioctl(own, TIOCSCTTY, 0) != 0)
            _exit(125);
        pid_t job = fork();
        if (job < 0)
            _exit(125);
        if (job == 0) {
            close(own);
            close(master);
            setpgid(0, 0);
            return;
        }
        signal(SIGHUP, SIG_IGN);
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        pid_t group = 0;
        ts::write_file(verdict, ioctl(own, TIOCGPGRP, &group) == 0 ? "alive" : strerror(errno));
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    };
    auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_EQ(r["uids"], "4243,4243,4243");
    EXPECT_EQ(ts::read_file(verdict).value_or("no verdict"), "alive");
}

// The last session left the terminal to its user, open to all here; during
// the dialogue it is the program's alone, so that the old user cannot open it
// again and read the next person's password.
TEST_F(GettyLogin, TerminalIsTakenFromItsLastUser) {
    scene.before_start = [](int master) {
        char slave[64];
        if (ptsname_r(master, slave, sizeof slave) != 0 || chown(slave, 4243, 4243) != 0 ||
            chmod(slave, 0666) != 0)
            ADD_FAILURE() << "cannot hand the terminal to its last user";
    };
    auto r = login_ok([](Dialogue &d) {
        d.expect("kavrintest login: ");
        struct stat st {};
        d.check(stat(d.slave_path().c_str(), &st) == 0 && st.st_uid == 0 && st.st_gid == 0 &&
                    (st.st_mode & 07777) == 0600,
                "the terminal is not the program's alone during the dialogue");
        d.send("alice\n");
        d.expect("Password: ");
        d.send_hidden(std::string(alice_password) + "\n");
    });
    EXPECT_EQ(r["tty_owner"], "4242:4242");
    EXPECT_EQ(r["tty_mode"], "0600");
}

// A process of the last session still reads the terminal: the program
// hangs the terminal up before its first prompt, so that the process reads
// nothing of what the next user types and its descriptor stays dead.
TEST_F(GettyLogin, LeftoverReaderOfTheLastSessionIsCutOff) {
    scene.leftover_reader = true;
    auto r = login_ok([](Dialogue &d) { log_in(d, "alice", alice_password); });
    EXPECT_EQ(r["uids"], "4242,4242,4242");
    EXPECT_EQ(r["ctty"], "yes");
    EXPECT_EQ(outcome.leftover, "|end of input");
}

// Each login is recorded as who and last read it: while the session runs,
// who lists the user on the terminal line; once the shell has ended the
// entry is gone and last shows the session with its end. Without /run/utmp
// only wtmp is written. The user's shell is the system's own, typing who.
TEST_F(GettyLogin, LoginIsRecordedForWhoAndLast) {
    TS_REQUIRE_TOOL("who");
    TS_REQUIRE_TOOL("last");
    add_accounts(gt::passwd_line("walt", "", 4260, 4260, home, "/bin/sh"));
    scene.login_records = true;
    for (bool utmp : {true, false}) {
        SCOPED_TRACE(utmp ? "with utmp" : "without utmp");
        scene.utmp_file = utmp;
        outcome = gt::run_getty(scene, [&](Dialogue &d) {
            log_in_without_password(d, "walt");
            d.expect("$ ");
            d.send("who; echo WHO-$((1 + 1))\n");
            d.expect("WHO-2\n");
            std::string seen = d.output_since_send();
            bool listed =
                seen.find("walt") != std::string::npos && seen.find("tty5") != std::string::npos;
            d.check(listed == utmp, "who during the session: " + seen);
            d.send("exit\n");
        });
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.utmp_exists, utmp);
        EXPECT_EQ(outcome.who_after, "");
        EXPECT_TRUE(outcome.last_after.starts_with("walt     tty5 ")) << outcome.last_after;
        EXPECT_EQ(outcome.last_after.find("still logged in"), std::string::npos)
            << outcome.last_after;
        EXPECT_NE(outcome.last_after.find("(00:00)"), std::string::npos) << outcome.last_after;
    }

    // A session whose shell never started is no login.
    add_accounts(gt::passwd_line("gus", "", 4250, 4250, home, "/nonexistent/shell"));
    scene.env = {"ASAN_OPTIONS=detect_leaks=0"};
    scene.utmp_file = true;
    outcome = gt::run_getty(scene, [](Dialogue &d) { log_in_without_password(d, "gus"); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.who_after, "");
    EXPECT_EQ(outcome.last_after.find("gus"), std::string::npos) << outcome.last_after;
}

// The first process the program PID started, or -1.
pid_t first_child(pid_t pid) {
    std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::string text = ts::read_file(path).value_or("");
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// Whether the process PID sleeps in read(). The system marks a hung-up
// terminal's files before it signals the session, so a shell that enters
// read() in that instant reads end of input and leaves with 0 instead of
// dying of SIGHUP; one already asleep in read() is woken only after the
// signal.
bool waits_in_read(pid_t pid) {
    std::string call = ts::read_file("/proc/" + std::to_string(pid) + "/syscall").value_or("");
    return call.starts_with(std::to_string(SYS_read) + " ");
}

// A request to stop (as at shutdown) reaches the shell as a hangup, and so
// does the terminal hanging up in the middle of a session (a modem or a
// terminal window goes away): either way the session ends and its end is
// recorded.
TEST_F(GettyLogin, StopRequestOrHangupEndsTheSession) {
    TS_REQUIRE_TOOL("who");
    add_accounts(gt::passwd_line("walt", "", 4260, 4260, home, "/bin/sh"));
    scene.login_records = true;
    struct Case {
        const char *name;
        std::function<void(Dialogue &)> end;
    } cases[] = {
        {"terminate request",
         [](Dialogue &d) { d.check(kill(d.pid(), SIGTERM) == 0, "cannot signal the program"); }},
        {"hangup", [](Dialogue &d) { d.hang_up(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome = gt::run_getty(scene, [&](Dialogue &d) {
            log_in_without_password(d, "walt");
            d.expect("$ ");
            pid_t shell = first_child(d.pid());
            for (int i = 0; i < 10000 && shell > 0 && !waits_in_read(shell); ++i)
                usleep(1000);
            d.check(shell > 0 && waits_in_read(shell), "the shell never waited for a line");
            c.end(d);
        });
        EXPECT_EQ(outcome.error, "");
        // What the terminal showed tells a session that ended some other way.
        EXPECT_EQ(outcome.status, 128 + SIGHUP) << outcome.output;
        EXPECT_EQ(outcome.who_after, "");
        EXPECT_NE(outcome.last_after.find("(00:00)"), std::string::npos) << outcome.last_after;
    }
}

// Whether the process PID is stopped by a signal.
bool is_stopped(pid_t pid) {
    std::string status = ts::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    return status.find("\nState:\tT") != std::string::npos;
}

// Whether SIG is pending for the process PID.
bool signal_pending(pid_t pid, int sig) {
    std::string status = ts::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    for (const char *key : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        std::size_t at = status.find(key);
        if (at != std::string::npos &&
            (std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 16) >> (sig - 1)) & 1)
            return true;
    }
    return false;
}

// A request to stop that comes while the session is still being set up (here
// while it reads the message of the day from a pipe) is not lost on the way:
// the shell that follows gets the hangup and the session ends.
TEST_F(GettyLogin, StopRequestDuringTheSetUpEndsTheSession) {
    add_accounts(gt::passwd_line("walt", "", 4260, 4260, home, "/bin/sh"));
    std::string motd = dir.file("motd-pipe");
    ASSERT_EQ(mkfifo(motd.c_str(), 0644), 0);
    scene.binds["/etc/motd"] = motd;
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        log_in_without_password(d, "walt");
        // The pipe opens for writing once the session's process has it open.
        int writer = -1;
        for (int i = 0; i < 10000 && writer < 0; ++i)
            if ((writer = open("/etc/motd", O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
                usleep(1000);
        d.check(writer >= 0, "the session never opened the message of the day");
        pid_t session = first_child(d.pid());
        d.check(session > 0, "no session process");
        // Held still, the session's process keeps the passed-on hangup pending,
        // which shows that the program has passed it on.
        d.check(session > 0 && kill(session, SIGSTOP) == 0, "cannot stop the session");
        for (int i = 0; i < 10000 && session > 0 && !is_stopped(session); ++i)
            usleep(1000);
        d.check(session > 0 && is_stopped(session), "the session did not stop");
        d.check(kill(d.pid(), SIGTERM) == 0, "cannot signal the program");
        for (int i = 0; i < 10000 && session > 0 && !signal_pending(session, SIGHUP); ++i)
            usleep(1000);
        d.check(session > 0 && signal_pending(session, SIGHUP), "the hangup was not passed on");
        if (session > 0)
            kill(session, SIGCONT);
        if (writer >= 0) {
            d.check(write(writer, "motd\n", 5) == 5, "cannot write the message of the day");
            close(writer);
        }
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 128 + SIGHUP) << outcome.output;
}

// Whether the process PID waits for a lock on a file (a "->" line of
// /proc/locks).
bool waits_for_lock(pid_t pid) {
    std::string locks = ts::read_file("/proc/locks").value_or("");
    std::size_t at = 0;
    while (at < locks.size()) {
        std::size_t end = locks.find('\n', at);
        std::string line = locks.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? locks.size() : end + 1;
        char arrow[8] = "";
        int holder = 0;
        if (std::sscanf(line.c_str(), "%*d: %7s %*s %*s %*s %d", arrow, &holder) == 2 &&
            std::strcmp(arrow, "->") == 0 && holder == pid)
            return true;
    }
    return false;
}

// A request to stop that comes while the program is still writing the login
// record (held up here by a lock on the login records, as a busy machine
// may hold it up) is not lost: once the record is written the shell gets
// the hangup, and the end of the session is recorded too.
TEST_F(GettyLogin, StopRequestWhileTheLoginIsRecordedEndsTheSession) {
    TS_REQUIRE_TOOL("who");
    add_accounts(gt::passwd_line("walt", "", 4260, 4260, home, "/bin/sh"));
    scene.login_records = true;
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        int records = open("/run/utmp", O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        d.check(records >= 0 && fcntl(records, F_SETLK, &lock) == 0,
                "cannot lock the login records");
        log_in_without_password(d, "walt");
        d.expect("$ ");
        for (int i = 0; i < 10000 && d.error().empty() && !waits_for_lock(d.pid()); ++i)
            usleep(1000);
        d.check(waits_for_lock(d.pid()), "the program never waited for the login records");
        d.check(kill(d.pid(), SIGTERM) == 0, "cannot signal the program");
        close(records);
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 128 + SIGHUP) << outcome.output;
    EXPECT_EQ(outcome.who_after, "");
    EXPECT_NE(outcome.last_after.find("(00:00)"), std::string::npos) << outcome.last_after;
}

// The shell's exit status is the program's once the session is over.
TEST_F(GettyLogin, ShellStatusEndsTheProgram) {
    add_accounts(gt::passwd_line("walt", "", 4260, 4260, home, "/bin/sh"));
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        log_in_without_password(d, "walt");
        d.expect("$ ");
        d.send("exit 7\n");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 7);
}

TEST_F(GettyLogin, TakesTheTerminalFromAnotherSession) {
    scene.held_by_another_session = true;
    auto r = login_ok([](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_EQ(r["ctty"], "yes");
    EXPECT_EQ(r["foreground"], "yes");
}

// With pipes instead of a terminal the modes cannot be read or set, and the
// dialogue goes on all the same.
TEST_F(GettyLogin, PipesInsteadOfATerminal) {
    scene.args = {"-"};
    auto r = gt::run_getty_on_pipes(scene, std::string("alice\n") + alice_password + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Issue for tty on kavrintest\nkavrintest login: Password: \n"
                                  "Message of the day\nREPORT-BEGIN"))
        << r.out;
    auto report = gt::parse_report(r.out);
    EXPECT_EQ(report["uids"], "4242,4242,4242");
    EXPECT_EQ(report.env.at(4), "TERM=vt100");
}

// Started by the user itself there is nothing to switch and the session
// starts as it is; anyone else's login cannot switch user.
TEST_F(GettyLogin, StartedWithoutRoot) {
    scene.args = {"-"};
    scene.tty_paths = {};
    scene.controlling = true;
    scene.in_child = [] {
        if (setgroups(0, nullptr) != 0 || setresgid(alice_uid, alice_uid, alice_uid) != 0 ||
            setresuid(alice_uid, alice_uid, alice_uid) != 0)
            _exit(125);
    };
    auto r = login_ok([](Dialogue &d) {
        d.expect("kavrintest login: ");
        // The program will hold the password and is not dumpable: its /proc
        // files then belong to root, not to the user it runs as.
        struct stat st {};
        std::string environ_file = "/proc/" + std::to_string(d.pid()) + "/environ";
        d.check(stat(environ_file.c_str(), &st) == 0 && st.st_uid == 0, "the program is dumpable");
        d.send("alice\n");
        d.expect("Password: ");
        d.send_hidden(std::string(alice_password) + "\n");
    });
    EXPECT_EQ(r["uids"], "4242,4242,4242");
    EXPECT_EQ(r["groups"], "");
    EXPECT_EQ(r["dumpable"], "1");

    outcome = gt::run_getty(scene, [](Dialogue &d) { log_in_without_password(d, "bob"); });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(
        outcome.output.ends_with("kavrin-getty: cannot switch user: Operation not permitted\n"))
        << outcome.output;
}

// ---- the dialogue ---------------------------------------------------------

TEST_F(GettyLogin, EmptyNameAsksAgainAndEndOfInputExitsZero) {
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        d.expect("kavrintest login: ");
        d.send("\n");
        d.expect("kavrintest login: ");
        d.send("\n");
        d.expect("kavrintest login: ");
        d.send("\x04");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(count(outcome.output, "login: "), 3u);
    EXPECT_EQ(outcome.output.find("Password"), std::string::npos);
}

TEST_F(GettyLogin, EndOfInputAtThePasswordPromptExitsZero) {
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        d.expect("kavrintest login: ");
        d.send("alice\n");
        d.expect("Password: ");
        d.send_hidden("\x04");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output.find("Login incorrect"), std::string::npos);
}

// Control characters at a prompt are dropped; Ctrl-C and Ctrl-Z do nothing
// but what the terminal does with them (the typed line is discarded).
TEST_F(GettyLogin, ControlBytesAndSignalKeysAtThePrompt) {
    auto r = login_ok([](Dialogue &d) {
        d.expect("kavrintest login: ");
        d.send("junk\x03");
        d.expect("^C");
        d.send("more\x1a");
        d.expect("^Z");
        d.send("\x1c");
        d.send("b\x01o\x1b\x02"
               "b\n");
    });
    EXPECT_EQ(r["uids"], "4243,4243,4243");
}

TEST_F(GettyLogin, AutologinStartsTheSessionAtOnce) {
    scene.args = {"-a", "alice", "tty5"};
    auto r = login_ok([](Dialogue &) {});
    EXPECT_EQ(r["uids"], "4242,4242,4242");
    EXPECT_EQ(r["groups"], "4242,5000,5001");
    EXPECT_TRUE(outcome.output.starts_with("Message of the day\nREPORT-BEGIN")) << outcome.output;
}

TEST_F(GettyLogin, AutologinOfAnUnknownUserFails) {
    scene.args = {"-a", "nosuch", "tty5"};
    auto start = std::chrono::steady_clock::now();
    outcome = gt::run_getty(scene, [](Dialogue &) {});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "kavrin-getty: nosuch: No such file or directory\n");
    EXPECT_GE(seconds, 1.9);
}

TEST_F(GettyLogin, UnexecutableShellFails) {
    add_accounts(gt::passwd_line("gus", "", 4250, 4250, home, "/nonexistent/shell"));
    // The program exits after giving up root, where the leak checker cannot run.
    scene.env = {"ASAN_OPTIONS=detect_leaks=0"};
    outcome = gt::run_getty(scene, [](Dialogue &d) { log_in_without_password(d, "gus"); });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("kavrin-getty: /nonexistent/shell: No such file or directory\n"),
              std::string::npos)
        << outcome.output;
}

// ---- refusals -------------------------------------------------------------

struct Refusal {
    std::string label;
    std::string name, password;
    std::string passwd_extra, shadow_extra;
    std::set<std::string> missing;
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.label;
}

class GettyRefused : public GettyLogin, public ::testing::WithParamInterface<Refusal> {};

// Each refusal comes after the pause with the same words, and the next
// prompt follows.
TEST_P(GettyRefused, AfterAPauseWithTheSameWords) {
    const Refusal &c = GetParam();
    add_accounts(c.passwd_extra);
    scene.etc["shadow"] += c.shadow_extra;
    for (const auto &m : c.missing) {
        scene.etc.erase(m);
        scene.etc_missing.insert(m);
    }
    outcome = gt::run_getty(scene, [&](Dialogue &d) {
        log_in(d, c.name, c.password);
        d.expect("\nLogin incorrect\n\n");
        d.check(d.seconds_since_send() >= 1.9, "the refusal came without the pause");
        d.expect("kavrintest login: ");
        d.send("\x04");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 0);
    // Unknown names, locked accounts and wrong passwords look exactly alike.
    EXPECT_EQ(outcome.output, "Issue for tty5 on kavrintest\nkavrintest login: " + c.name +
                                  "\nPassword: \nLogin incorrect\n\nkavrintest login: ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GettyRefused,
    ::testing::Values(
        Refusal{"WrongPassword", "alice", "wonderlanD"}, Refusal{"EmptyPassword", "alice", ""},
        Refusal{"UnknownUser", "nosuch", alice_password},
        Refusal{"NameDiffersInCase", "Alice", alice_password},
        Refusal{"LockedWithBang", "lena", "", gt::passwd_line("lena", "!", 4251, 4251, "/", "/x")},
        Refusal{"LockedWithStar", "lena", "", gt::passwd_line("lena", "*", 4251, 4251, "/", "/x")},
        Refusal{"NoShadowLine", "nora", "", gt::passwd_line("nora", "x", 4252, 4252, "/", "/x")},
        Refusal{"NoShadowFile", "alice", alice_password, "", "", {"shadow"}},
        Refusal{"NoPasswdFileNotEvenRoot", "root", root_password, "", "", {"passwd"}},
        Refusal{"BinaryNameAndPassword", "\x80\xff\xfe", "\x80\x01\xff\xfe"},
        // The shadow expiry date (day 1, 1970-01-02) has passed: the right
        // password is refused, and an account without one is asked for it.
        Refusal{"ExpiredAccount", "ivy", "sesame",
                gt::passwd_line("ivy", "x", 4255, 4255, "/", "/x"),
                std::string("ivy:") + sesame_hash + ":19000:0:99999:7::1:\n"},
        Refusal{"ExpiredAccountWithoutPassword", "ivy", "",
                gt::passwd_line("ivy", "x", 4255, 4255, "/", "/x"), "ivy::19000:0:99999:7::1:\n"}),
    [](const auto &info) { return info.param.label; });

// The locked-shadow case needs the real hash behind a "!": set it up here.
TEST_F(GettyLogin, LockedShadowHashRefusesTheRightPassword) {
    std::string shadow = scene.etc["shadow"];
    std::size_t at = shadow.find("alice:");
    shadow.insert(at + 6, "!");
    scene.etc["shadow"] = shadow;
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        log_in(d, "alice", alice_password);
        d.expect("Login incorrect\n\n");
        d.send("\x04");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.output.find("REPORT-BEGIN"), std::string::npos);
}

// Wrong passwords, unknown names and /etc/nologin all count; the fifth ends
// the program with status 1 and no further prompt.
TEST_F(GettyLogin, FifthRefusalEnds) {
    scene.etc["nologin"] = "Down for maintenance\n";
    outcome = gt::run_getty(scene, [](Dialogue &d) {
        for (int i = 0; i < 3; ++i) {
            log_in(d, "alice", "wrong");
            d.expect("Login incorrect\n\n");
        }
        log_in(d, "nosuch", "wrong");
        d.expect("Login incorrect\n\n");
        log_in(d, "alice", alice_password);
        d.expect("Down for maintenance\n\nSystem is not accepting logins right now.\n\n");
    });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(count(outcome.output, "login: "), 5u);
    EXPECT_TRUE(outcome.output.ends_with("System is not accepting logins right now.\n\n"))
        << outcome.output;
}

TEST_F(GettyLogin, NologinHoldsBackAllButRoot) {
    scene.etc["nologin"] = "Down for maintenance\n";
    auto r = login_ok([](Dialogue &d) {
        log_in(d, "alice", alice_password);
        d.expect("Down for maintenance\n\nSystem is not accepting logins right now.\n\n");
        d.expect("kavrintest login: ");
        d.check(d.seconds_since_send() >= 1.9, "no pause after the nologin message");
        d.send("bob\n");
        d.expect("System is not accepting logins right now.\n\n");
        log_in(d, "root", root_password);
    });
    EXPECT_EQ(r["uids"], "0,0,0");
    EXPECT_EQ(count(outcome.output, "REPORT-BEGIN"), 1u);
}

// ---- bad input ------------------------------------------------------------

// Overlong lines, lines without enough fields and binary bytes in every
// login file: the tail of a long passwd line that looks like a password-less
// root account is no account, and the good lines still work.
TEST_F(GettyLogin, MalformedLoginFiles) {
    std::string pad(1023 - 20, 'g');
    std::string junk = "hank\n::::::\n\xff\xfe:\x01:\x7f\nhank:x\nhank:x:1:2:3\n";
    scene.etc["passwd"] = junk + scene.etc["passwd"] + "mallory:x:4253:4253:" + pad +
                          "evil::0:0::/:" + shell + "\n" +
                          gt::passwd_line("hank", "x", 4254, 4254, home, shell);
    // "hank:x" would be a shadow line of his, so the shadow junk differs.
    scene.etc["shadow"] = "hank\n\xff\xfe\n::\n" + scene.etc["shadow"] +
                          "hank::" + std::string(3000, '0') + "\nevil::\n";
    scene.etc["group"] =
        junk + "short:x:7002\nbig:x:7000:" + std::string(5000, 'm') + ",hank\nok:x:7001:hank\n";
    scene.etc["locale.conf"] = "LANG\n\xff\nLANG=" + std::string(600, 'L') + "\n";
    scene.etc["motd"] = std::string(10000, 'M') + "\n\x01\xff\n";
    scene.etc["issue"] = std::string(5000, 'I') + "\n";
    auto r = login_ok([](Dialogue &d) {
        log_in(d, "evil", "");
        d.expect("Login incorrect\n\n");
        log_in_without_password(d, "hank");
    });
    EXPECT_EQ(r["uids"], "4254,4254,4254");
    EXPECT_EQ(r["groups"], "4254,7001");
    EXPECT_EQ(r.env.at(5), "LANG=" + std::string(127, 'L'));
}

// A hangup in the middle of either prompt ends the program without a session:
// its signal kills it, or, when whoever started it ignores the signal, the
// end of input that the hung-up terminal gives ends it with status 0.
TEST_F(GettyLogin, HangupInTheMiddleOfAPrompt) {
    struct Case {
        bool at_password, hup_ignored;
        int status;
    } cases[] = {
        {false, false, 128 + SIGHUP},
        {true, false, 128 + SIGHUP},
        {false, true, 0},
        {true, true, 0},
    };
    for (const auto &[at_password, hup_ignored, status] : cases) {
        SCOPED_TRACE(std::string(at_password ? "password" : "name") +
                     (hup_ignored ? ", hangup ignored" : ""));
        scene.in_child = [hup_ignored] {
            if (hup_ignored)
                signal(SIGHUP, SIG_IGN);
        };
        outcome = gt::run_getty(scene, [&](Dialogue &d) {
            d.expect("kavrintest login: ");
            if (at_password) {
                d.send("alice\n");
                d.expect("Password: ");
                d.send_hidden("wonder");
            } else {
                d.send("ali");
            }
            d.hang_up();
        });
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.status, status);
        EXPECT_EQ(outcome.output.find("REPORT-BEGIN"), std::string::npos);
    }
}

// ---- command line and terminal errors ------------------------------------

TEST(GettyCommandLine, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x", "tty5"}, {"-a"}, {"-i"}, {"-l"}, {"-?"}, {"-a", "root", "-i"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {ts::program("kavrin-getty")};
        args.insert(args.end(), c.begin(), c.end());
        auto r = ts::run(args);
        EXPECT_EQ(r.status, 2) << c[0];
        EXPECT_EQ(r.err, "usage: kavrin-getty [-a user] [-i issue] [-l shell] tty [term]\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(GettyDevice, FailuresNameThePath) {
    struct Case {
        std::string tty, message;
    } cases[] = {
        {"nosuchtty", "kavrin-getty: /dev/nosuchtty: No such file or directory\n"},
        {"/dev/null", "kavrin-getty: /dev/null: Inappropriate ioctl for device\n"},
        // A path longer than 127 characters is refused, not cut.
        {std::string(123, 't'),
         "kavrin-getty: /dev/" + std::string(123, 't') + ": File name too long\n"},
    };
    for (const auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = ts::run({ts::program("kavrin-getty"), c.tty});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1) << c.tty;
        EXPECT_EQ(r.err, c.message);
        EXPECT_GE(s, 1.9) << c.tty;
    }
}

} // namespace
