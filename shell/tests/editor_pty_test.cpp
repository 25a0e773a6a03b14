// The interactive shell on a real terminal, typed at as a user would: the
// screen as a terminal emulator shows it (tmux), the commands that ran,
// and the terminal modes the shell leaves behind.
#include "eventually.h"
#include "sh_path.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// A shell in a tmux pane of its own server. The pane's contents are the
// screen as a terminal shows it after all the cursor movement.
class Screen {
  public:
    Screen(const ts::TempDir &home, std::vector<std::string> env = {}, int cols = 40,
           int rows = 12) {
        // A socket of its own: the server of an earlier screen in the same
        // home may still be shutting down on its socket.
        static int screens = 0;
        socket_ = home.file(".tmux-socket-" + std::to_string(++screens));
        std::vector<std::string> args = {"new-session",
                                         "-d",
                                         "-s",
                                         "t",
                                         "-x",
                                         std::to_string(cols),
                                         "-y",
                                         std::to_string(rows),
                                         "-c",
                                         home.path(),
                                         "env",
                                         "-i",
                                         "HOME=" + home.path(),
                                         "TERM=xterm",
                                         "PS1=P> ",
                                         "PATH=/usr/bin:/bin"};
        for (auto &e : env)
            args.push_back(e);
        args.push_back(sh_path());
        args.push_back("-i");
        started_ = tmux(args).status == 0 && wait_for("P> ");
    }
    ~Screen() { tmux({"kill-server"}); }
    bool started() const { return started_; }

    // Text typed as it stands.
    void type(const std::string &text) { tmux({"send-keys", "-t", "t", "-l", "--", text}); }
    // Named keys: Enter, Tab, Left, Home, C-r ...
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"send-keys", "-t", "t"});
        tmux(names);
    }
    // A line typed and entered.
    void enter(const std::string &line) {
        type(line);
        keys({"Enter"});
    }
    std::string capture() { return tmux({"capture-pane", "-p", "-N", "-t", "t"}).out; }
    // The cursor's column and row, as "x,y".
    std::string cursor() {
        std::string at = tmux({"display-message", "-p", "-t", "t", "#{cursor_x},#{cursor_y}"}).out;
        return at.substr(0, at.find('\n'));
    }
    bool wait_for(const std::string &text) {
        return eventually([&] { return capture().find(text) != std::string::npos; });
    }
    // Whether the cursor comes to stand at AT ("x,y"); where it stands if not.
    testing::AssertionResult cursor_at(const std::string &at) {
        if (eventually([&] { return cursor() == at; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "cursor at " << cursor();
    }
    // The screen's rows, without trailing blanks.
    std::vector<std::string> rows() {
        std::vector<std::string> r;
        std::string s = capture();
        size_t at = 0;
        while (at < s.size()) {
            size_t nl = s.find('\n', at);
            if (nl == std::string::npos)
                nl = s.size();
            std::string row = s.substr(at, nl - at);
            row.erase(row.find_last_not_of(' ') + 1);
            r.push_back(row);
            at = nl + 1;
        }
        return r;
    }

  private:
    ts::RunResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        ts::RunOptions opts;
        opts.args = args;
        opts.timeout_ms = 10000;
        return ts::run(opts);
    }
    std::string socket_;
    bool started_ = false;
};

#define START_SCREEN(var, ...)                                                                     \
    TS_REQUIRE_TOOL("tmux");                                                                       \
    Screen var(__VA_ARGS__);                                                                       \
    ASSERT_TRUE(var.started()) << var.capture()

bool has_row(Screen &s, const std::string &row) {
    for (const auto &r : s.rows())
        if (r == row)
            return true;
    return false;
}

// Chinese and accented letters edited in the middle of a line: the cursor
// moves by whole characters and the screen shows what will run.
TEST(EditorScreen, MultiByteEditing) {
    ts::TempDir home;
    START_SCREEN(s, home);
    s.type("echo 中文café");
    s.keys({"Left", "Left", "Left", "Left", "Left", "BSpace"});
    s.type("é");
    s.keys({"End", "BSpace"});
    s.type("e!");
    ASSERT_TRUE(s.wait_for("P> echo é文cafe!"));
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("\né文cafe!\n"));
}

// A line three rows long on a 40-column terminal, edited on its first row.
TEST(EditorScreen, LongWrappedLine) {
    ts::TempDir home;
    START_SCREEN(s, home);
    std::string text = std::string(30, 'a') + std::string(30, 'b') + std::string(30, 'c');
    s.type("echo " + text + " >out");
    s.keys({"C-a", "Right", "Right", "Right", "Right", "Right"});
    s.type("X");
    std::string line = "P> echo X" + text + " >out";
    ASSERT_TRUE(s.wait_for(line.substr(0, 40)));
    EXPECT_TRUE(has_row(s, line.substr(40, 40)));
    EXPECT_TRUE(has_row(s, line.substr(80)));
    s.keys({"Enter"});
    s.enter("echo done");
    ASSERT_TRUE(s.wait_for("\ndone\n"));
    EXPECT_EQ(ts::read_file(home.file("out")), "X" + text + "\n");
}

// A prompt that sets the window title: the title takes no room on the
// line, so the cursor stands where the next character goes.
TEST(EditorScreen, TitleInPromptTakesNoRoom) {
    ts::TempDir home;
    START_SCREEN(s, home, {"PS1=\033]0;a window title\aP> "});
    s.type("cho abc");
    s.keys({"Home"});
    s.type("e");
    ASSERT_TRUE(s.wait_for("P> echo abc"));
    EXPECT_TRUE(s.cursor_at("4,0"));
    s.keys({"End"});
    EXPECT_TRUE(s.cursor_at("11,0"));
}

// A Chinese character that does not fit in the last column of a row is
// shown at the start of the next one; the cursor on it is shown there too.
TEST(EditorScreen, CursorOnWrappedWideCharacter) {
    ts::TempDir home;
    START_SCREEN(s, home);
    s.type(std::string(36, 'a') + "\xe4\xb8\xad");
    ASSERT_TRUE(s.cursor_at("2,1"));
    s.keys({"Left"});
    EXPECT_TRUE(s.cursor_at("0,1"));
    s.keys({"Left"});
    EXPECT_TRUE(s.cursor_at("38,0"));
}

TEST(EditorScreen, ReverseSearchFindsOlderCommand) {
    ts::TempDir home;
    START_SCREEN(s, home);
    for (const char *cmd : {"echo first-one", "echo second-one", "echo third"})
        s.enter(cmd);
    ASSERT_TRUE(s.wait_for("\nthird\n"));
    s.keys({"C-r"});
    s.type("-one");
    ASSERT_TRUE(s.wait_for("(search)`-one': echo second-one"));
    s.keys({"C-r"});
    ASSERT_TRUE(s.wait_for("(search)`-one': echo first-one"));
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("\nfirst-one\nP> "));
}

TEST(EditorScreen, HistorySurvivesRestart) {
    ts::TempDir home;
    {
        START_SCREEN(s, home);
        s.enter("echo remembered");
        s.enter(" echo secret");
        ASSERT_TRUE(s.wait_for("\nsecret\n"));
    }
    EXPECT_EQ(ts::read_file(home.file(".kavrin_sh_history")), "echo remembered\n");
    START_SCREEN(s, home);
    s.keys({"Up"});
    ASSERT_TRUE(s.wait_for("P> echo remembered"));
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("\nremembered\n"));
    s.enter("history");
    ASSERT_TRUE(s.wait_for("    1  echo remembered\n    2  history\n"));
}

class TabScreen : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(home.file("bin").c_str(), 0755);
        for (const char *name : {"kvunique-prog", "kvpair-one", "kvpair-two"})
            ts::write_file(home.file("bin/") + name, "#!/bin/sh\necho ran-${0##*/}\n", 0755);
        ts::write_file(home.file("my file.txt"), "content\n");
    }
    ts::TempDir home;
    std::vector<std::string> env() { return {"PATH=" + home.file("bin") + ":/usr/bin:/bin"}; }
};

TEST_F(TabScreen, UniqueProgramName) {
    START_SCREEN(s, home, env());
    s.type("kvuniq");
    s.keys({"Tab"});
    ASSERT_TRUE(s.wait_for("P> kvunique-prog"));
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("\nran-kvunique-prog\n"));
}

TEST_F(TabScreen, SeveralCandidatesListed) {
    START_SCREEN(s, home, env());
    s.type("kvp");
    s.keys({"Tab"});
    ASSERT_TRUE(s.wait_for("P> kvpair-"));
    s.keys({"Tab", "Tab"});
    ASSERT_TRUE(s.wait_for("kvpair-one  kvpair-two\nP> kvpair-"));
    s.type("t");
    s.keys({"Tab", "Enter"});
    ASSERT_TRUE(s.wait_for("\nran-kvpair-two\n"));
}

TEST_F(TabScreen, FileNameWithSpace) {
    START_SCREEN(s, home, env());
    s.type("cat my");
    s.keys({"Tab"});
    ASSERT_TRUE(s.wait_for("P> cat my\\ file.txt"));
    s.keys({"Enter"});
    ASSERT_TRUE(s.wait_for("\ncontent\n"));
}

// A file name with a newline is completed into one argument; the text
// after the newline does not become a command of its own.
TEST_F(TabScreen, FileNameWithNewline) {
    ts::write_file(home.file("nl\necho injected"), "");
    START_SCREEN(s, home, env());
    s.type("printf '[%s]\\n' nl");
    s.keys({"Tab", "Enter"});
    ASSERT_TRUE(s.wait_for("\n[nl\necho injected]\nP> "));
    s.enter("echo status=$?");
    ASSERT_TRUE(s.wait_for("\nstatus=0\n"));
}

TEST(EditorScreen, CtrlCAtPromptGivesStatus130) {
    ts::TempDir home;
    START_SCREEN(s, home);
    s.type("echo partial");
    s.keys({"C-c"});
    ASSERT_TRUE(s.wait_for("P> echo partial^C\nP> "));
    s.enter("echo status=$?");
    ASSERT_TRUE(s.wait_for("\nstatus=130\n"));
}

// --- terminal modes ---

// The modes a fresh terminal has, which the shell must give back.
std::optional<termios> fresh_modes() {
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
        return std::nullopt;
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    termios t;
    bool ok = s >= 0 && tcgetattr(s, &t) == 0;
    if (s >= 0)
        close(s);
    close(m);
    if (!ok)
        return std::nullopt;
    return t;
}

bool same_modes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// A shell on a pty whose slave the test holds open as well, so that the
// modes can be read while the shell runs and after it has gone. Its home
// is a directory of its own.
struct TerminalShell {
    ts::TempDir home;
    std::optional<ts::Pty> pty;
    int slave = -1;
    ~TerminalShell() {
        if (slave >= 0)
            close(slave);
    }
    bool start(unsigned short cols = 80, std::vector<std::string> env = {}) {
        ts::PtyOptions opts;
        opts.args = {sh_path(), "-i"};
        opts.env = {"TERM=xterm", "PS1=P> ", "HOME=" + home.path()};
        for (auto &e : env)
            opts.env.push_back(e);
        opts.cols = cols;
        // A shell ended by a signal leaves no core file behind.
        opts.in_child = [] {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
        };
        auto spawned = ts::Pty::spawn(opts);
        if (!spawned)
            return false;
        pty.emplace(std::move(*spawned));
        slave = open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY);
        return slave >= 0 && pty->expect("P> ");
    }
    bool raw() {
        termios t;
        return tcgetattr(slave, &t) == 0 && !(t.c_lflag & ICANON);
    }
    // Whether the editor comes to wait for keys, with the terminal raw.
    bool editing() {
        return eventually([&] { return raw(); });
    }
    // The status of the shell after the command "exit".
    int exit() {
        pty->send("exit\r");
        return pty->wait();
    }
    bool restored() {
        auto fresh = fresh_modes();
        termios t;
        return fresh && tcgetattr(slave, &t) == 0 && same_modes(t, *fresh);
    }
};

TEST(TerminalModes, RestoredForCommands) {
    TerminalShell t;
    ASSERT_TRUE(t.start());
    t.pty->send("stty -a; echo end-$?\r");
    ASSERT_TRUE(t.pty->expect("end-0"));
    std::string out = t.pty->output();
    for (const char *off : {"-icanon", "-echo ", "-icrnl", "-isig", "-ixon", "-iexten"})
        EXPECT_EQ(out.find(off), std::string::npos) << off << " in\n" << out;
    EXPECT_EQ(t.exit(), 0);
    EXPECT_TRUE(t.restored());
}

TEST(TerminalModes, RestoredAfterCtrlCAndCtrlD) {
    TerminalShell t;
    ASSERT_TRUE(t.start());
    t.pty->send("false");
    ASSERT_TRUE(t.pty->expect("false"));
    t.pty->send("\x03");
    ASSERT_TRUE(t.pty->expect("^C"));
    // Keys typed before the next prompt's editor starts would meet the
    // terminal's own line discipline, where Ctrl-D means end of file.
    ASSERT_TRUE(t.pty->expect("P> "));
    ASSERT_TRUE(t.editing());
    t.pty->send("fals");
    ASSERT_TRUE(t.pty->expect("fals"));
    // Ctrl-D on a line with text deletes; on the empty line it ends input.
    t.pty->send("\x01\x04\x04\x04\x04\x04");
    ASSERT_TRUE(t.pty->expect("exit"));
    EXPECT_EQ(t.pty->wait(), 130);
    EXPECT_TRUE(t.restored());
}

// Whatever signal ends the shell while it waits for a key: a hang-up, an
// abort, a real-time signal nobody handles.
TEST(TerminalModes, RestoredWhenASignalEndsTheShell) {
    for (int sig : {SIGHUP, SIGABRT, SIGRTMIN + 6}) {
        TerminalShell t;
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(t.editing());
        kill(t.pty->pid(), sig);
        EXPECT_EQ(t.pty->wait(), 128 + sig);
        EXPECT_TRUE(t.restored()) << strsignal(sig);
    }
}

// An interrupt sent to the shell while a line is being typed neither ends
// the editing nor stops the command once it is entered.
TEST(TerminalModes, InterruptWhileEditingKeepsTheLine) {
    TerminalShell t;
    ASSERT_TRUE(t.start());
    t.pty->send("echo typed-before");
    ASSERT_TRUE(t.pty->expect("typed-before"));
    ASSERT_TRUE(t.editing());
    kill(t.pty->pid(), SIGINT);
    t.pty->send("-ran\r");
    ASSERT_TRUE(t.pty->expect("\r\ntyped-before-ran\r\n"));
    EXPECT_EQ(t.exit(), 0);
}

// A terminal that reports no width, invalid UTF-8 and sequences the editor
// does not know: the line still runs.
TEST(TerminalModes, BadInputStillRuns) {
    TerminalShell t;
    ts::write_file(t.home.file(".kavrin_sh_history"), "echo from\x01hist\x1b[2J\0ory\n"s);
    ASSERT_TRUE(t.start(0));
    // The lead byte 0xff takes the three bytes after it, unchecked.
    std::string x(100, 'x');
    t.pty->send("echo ok" + x + "\x1b[Z\x1b[200~\xff\xfe\xfd\xfc\x1b[1;99X!\r");
    ASSERT_TRUE(t.pty->expect("ok" + x + "\xff\xfe\xfd\xfc!\r\n"));
    t.pty->send("\x1b[A\x1b[A\r");
    ASSERT_TRUE(t.pty->expect("from\x01hist\x1b[2J ory\r\n"));
    EXPECT_EQ(t.exit(), 0);
    EXPECT_TRUE(t.restored());
}

} // namespace

namespace {

// A command typed over several lines is read with the continuation prompt
// by the editor; it is kept in memory as one entry but not in the file.
TEST(EditorScreen, ContinuationLines) {
    ts::TempDir home;
    START_SCREEN(s, home);
    s.enter("if true");
    ASSERT_TRUE(s.wait_for("P> if true\n> "));
    s.enter("then echo in-body");
    s.enter("fi");
    ASSERT_TRUE(s.wait_for("> fi\nin-body\nP> "));
    s.enter("history");
    ASSERT_TRUE(s.wait_for("    1  if true\nthen echo in-body\nfi\n    2  history\n"));
    EXPECT_EQ(ts::read_file(home.file(".kavrin_sh_history")), "history\n");
}

// Without the editor the history is still kept and listed.
TEST(History, ListedByTheBuiltin) {
    ts::TempDir home;
    ts::RunOptions opts;
    opts.args = {sh_path(), "-i"};
    opts.env = {"TERM=dumb", "PS1=", "HOME=" + home.path()};
    opts.stdin_data = "echo a\n echo hidden\necho a\necho b\nhistory\n";
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "a\nhidden\na\nb\n    1  echo a\n    2  echo b\n    3  history\n");
    EXPECT_EQ(ts::read_file(home.file(".kavrin_sh_history")), "echo a\necho b\nhistory\n");
}

} // namespace
