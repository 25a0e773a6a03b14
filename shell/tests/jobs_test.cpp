// Jobs, signals and traps of kavrin-sh as users and scripts meet them: an
// interactive shell on a real pty with real process groups, and scripts run
// with -c and from a file.
#include "eventually.h"
#include "script_case.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

const std::string kill_usage = "kavrin-sh: kill: usage: kill [-s sig | -sig] pid | %job ...\n";

SCRIPT_CASES(
    Traps,
    script_case{"listing_shows_numbers", "trap 'echo bye' EXIT; trap '' INT; trap 'x' usr1; trap",
                "trap -- 'echo bye' 0\ntrap -- '' 2\ntrap -- 'x' 10\nbye\n"},
    script_case{"reset_with_dash", "trap x HUP INT; trap - HUP; trap - 2; trap; echo end", "end\n"},
    script_case{"names_in_every_form", "trap 'echo t' SIGINT sigquit Term 14 EXIT; trap",
                "trap -- 'echo t' 0\ntrap -- 'echo t' 2\ntrap -- 'echo t' 3\n"
                "trap -- 'echo t' 14\ntrap -- 'echo t' 15\nt\n"},
    script_case{"usage", "trap x; echo $?", "2\n",
                "kavrin-sh: trap: usage: trap action signal ...\n"},
    script_case{"listing_read_back",
                "trap 'echo bye' EXIT; trap 'echo \"u 1\"' USR1; t=$(trap); trap - EXIT USR1; "
                "eval \"$t\"; trap; trap --; trap -- x; echo $?",
                "trap -- 'echo bye' 0\ntrap -- 'echo \"u 1\"' 10\n"
                "trap -- 'echo bye' 0\ntrap -- 'echo \"u 1\"' 10\n2\nbye\n",
                "kavrin-sh: trap: usage: trap action signal ...\n"},
    script_case{"invalid_signals",
                "for s in KILL 9 STOP 19 FOO 65 SIG 999999999999; do trap x $s; echo $?; done",
                "1\n1\n1\n1\n1\n1\n1\n1\n",
                "kavrin-sh: trap: KILL: invalid signal\nkavrin-sh: trap: 9: invalid signal\n"
                "kavrin-sh: trap: STOP: invalid signal\nkavrin-sh: trap: 19: invalid signal\n"
                "kavrin-sh: trap: FOO: invalid signal\nkavrin-sh: trap: 65: invalid signal\n"
                "kavrin-sh: trap: SIG: invalid signal\n"
                "kavrin-sh: trap: 999999999999: invalid signal\n"},
    script_case{"stops_at_the_bad_signal", "trap x HUP FOO INT; echo $?; trap",
                "1\ntrap -- 'x' 1\n", "kavrin-sh: trap: FOO: invalid signal\n"},
    script_case{"sent_to_itself",
                "trap 'echo usr1' USR1; trap 'echo hup' HUP; trap 'echo term' TERM; "
                "kill -USR1 $$; echo a; kill -s HUP $$; echo b; kill $$; echo c",
                "usr1\na\nhup\nb\nterm\nc\n"},
    script_case{"sent_by_children",
                "p=$$; trap 'echo usr1' USR1; trap 'echo hup' HUP; (kill -USR1 $p); echo a; "
                "sh -c \"kill -HUP $p\"; echo b",
                "usr1\na\nhup\nb\n"},
    script_case{"runs_between_loop_passes",
                "n=0; trap 'n=$((n+1))' USR1; while [ $n -lt 3 ]; do kill -USR1 $$; done; echo $n",
                "3\n"},
    script_case{"signal_during_its_action_runs_it_again",
                "n=0; trap 'n=$((n+1)); [ $n -lt 3 ] && kill -USR1 $$; echo run $n' USR1; "
                "kill -USR1 $$; while [ $n -lt 3 ]; do :; done; echo end",
                "run 1\nrun 2\nrun 3\nend\n"},
    script_case{"signals_before_a_pass_run_it_once",
                "trap 'echo once' USR2; kill -USR2 $$ $$ $$; echo after", "once\nafter\n"},
    script_case{"action_keeps_status", "trap 'false' USR1; true; kill -USR1 $$; echo $?", "0\n"},
    script_case{"ignored_signal", "trap '' USR1; kill -USR1 $$; echo alive", "alive\n"},
    script_case{"exit_trap_once_when_it_exits",
                "trap 'echo in trap; exit 7; echo not' EXIT; echo body; exit 3", "body\nin trap\n",
                "", 7},
    script_case{"exit_trap_sees_status", "trap 'echo status $?' EXIT; false", "status 1\n", "", 1},
    script_case{"exit_trap_from_a_signal_trap",
                "trap 'echo bye' EXIT; trap 'exit 4' USR1; "
                "kill -USR1 $$; echo not",
                "bye\n", "", 4},
    script_case{"action_with_syntax_error",
                "trap 'echo )' USR1; kill -USR1 $$; echo $?; echo goes on", "0\ngoes on\n",
                "kavrin-sh: syntax error near `)'\n"},
    script_case{"subshell_drops_traps", "trap 'echo parent' USR1 EXIT; (trap; echo sub)",
                "sub\nparent\n"},
    script_case{"substitution_runs_no_parent_trap",
                "trap 'echo bye' EXIT; v=$(exit 3); echo \"[$v] $?\"", "[] 3\nbye\n"},
    script_case{"substitution_lists_parent_traps",
                "trap 'echo bye' EXIT; trap 'echo p' USR1; t=$(trap); echo \"$t\"; "
                "t=$(trap x HUP; trap); echo \"$t\"",
                "trap -- 'echo bye' 0\ntrap -- 'echo p' 10\ntrap -- 'x' 1\nbye\n"},
    script_case{"pipeline_member_runs_no_exit_trap", "trap 'echo bye' EXIT; true | exit 3; echo $?",
                "3\nbye\n"},
    script_case{"default_again_in_child",
                "trap 'echo caught' USR1; (sh -c 'kill -USR1 $PPID'; echo not); "
                "echo $?",
                "138\n", "User defined signal 1\n"},
    // A background job without job control ignores the interrupt and quit
    // signals even when the script traps them.
    script_case{"background_job_ignores_trapped_interrupt",
                "trap 'echo t' INT QUIT; grep '^SigIgn' /proc/self/status & wait; "
                "(grep '^SigIgn' /proc/self/status) & wait",
                "SigIgn:\t0000000000000006\nSigIgn:\t0000000000000006\n"});

SCRIPT_CASES(
    Kill,
    script_case{"list", "kill -l | sed -n '1p;2p;4p;18p'; kill -l | wc -l; kill -l x y; echo $?",
                " 1) SIGHUP\n 2) SIGINT\n 9) SIGKILL\n22) SIGTTOU\n18\n"
                " 1) SIGHUP\n 2) SIGINT\n 3) SIGQUIT\n 9) SIGKILL\n15) SIGTERM\n19) SIGSTOP\n"
                "18) SIGCONT\n20) SIGTSTP\n10) SIGUSR1\n12) SIGUSR2\n13) SIGPIPE\n"
                "14) SIGALRM\n17) SIGCHLD\n 6) SIGABRT\n11) SIGSEGV\n28) SIGWINCH\n"
                "21) SIGTTIN\n22) SIGTTOU\n0\n"},
    script_case{"usage_errors",
                "kill; echo $?; kill -9; echo $?; kill -s TERM; echo $?; "
                "kill --; echo $?; kill -9 --; echo $?",
                "2\n2\n2\n2\n2\n", kill_usage + kill_usage + kill_usage + kill_usage + kill_usage},
    script_case{"invalid_signals",
                "kill -s; echo $?; kill -FOO 1; echo $?; kill -s BAR 1; echo $?; "
                "kill -65 1; echo $?",
                "1\n1\n1\n1\n",
                "kavrin-sh: kill: invalid signal\nkavrin-sh: kill: invalid signal\n"
                "kavrin-sh: kill: invalid signal\nkavrin-sh: kill: invalid signal\n"},
    script_case{"bad_operands",
                "kill 12x; echo $?; kill ''; echo $?; kill -; echo $?; kill -- +; echo $?; "
                "kill 99999999999; echo $?",
                "1\n1\n1\n1\n1\n",
                "kavrin-sh: kill: 12x: arguments must be process or job IDs\n"
                "kavrin-sh: kill: : arguments must be process or job IDs\n"
                "kavrin-sh: kill: -: arguments must be process or job IDs\n"
                "kavrin-sh: kill: +: arguments must be process or job IDs\n"
                "kavrin-sh: kill: 99999999999: arguments must be process or job IDs\n"},
    script_case{"no_such_job", "kill %1; echo $?; kill %; echo $?; kill -9 %foo; echo $?",
                "1\n1\n1\n",
                "kavrin-sh: kill: %1: no such job\nkavrin-sh: kill: %: no such job\n"
                "kavrin-sh: kill: %foo: no such job\n"},
    script_case{"system_refuses", "kill 2147483646; echo $?; kill -- -2147483646; echo $?",
                "1\n1\n",
                "kavrin-sh: kill: (2147483646): No such process\n"
                "kavrin-sh: kill: (-2147483646): No such process\n"},
    script_case{"errors_do_not_stop_the_loop", "sleep 30 & kill x %9 $!; echo $?; wait $!; echo $?",
                "1\n143\n",
                "kavrin-sh: kill: x: arguments must be process or job IDs\n"
                "kavrin-sh: kill: %9: no such job\n"},
    // Signalled the moment they start, before they could have dropped the
    // shell's handlers, jobs still die of signals that the shell traps.
    script_case{"job_signalled_as_it_starts",
                "trap 'echo parent' TERM USR1; for i in 1 2 3; do sleep 30 & kill $!; wait $!; "
                "echo $?; (exec sleep 30) & kill -USR1 $!; wait $!; echo $?; done",
                "143\n138\n143\n138\n143\n138\n"},
    script_case{"stopped_job_is_continued_to_die",
                "sleep 30 & p=$!; kill -STOP %1; until grep -q ') T' /proc/$p/stat; do :; done; "
                "jobs; kill %1; wait %1; echo $?",
                "[1]+  Stopped                 sleep 30\n143\n"},
    script_case{"null_signal_tests_existence", "kill -0 $$; echo $?", "0\n"});

SCRIPT_CASES(
    Jobs,
    script_case{"wait_for_bang_and_spec",
                "(exit 3) & wait $!; echo $?; sleep 30 & kill %1; wait %1; echo $?; "
                "sleep 30 & kill -9 $!; wait %%; echo $?",
                "3\n143\n137\n"},
    script_case{"wait_all_and_unknown",
                "wait; echo $?; (exit 4) & (exit 5) & wait; echo $?; "
                "wait 12345; echo $?; wait %3; echo $?; wait $$; echo $?",
                "0\n0\n127\n127\n127\n"},
    script_case{"wait_last_argument_decides", "(exit 2) & a=$!; (exit 6) & wait $a 999 $!; echo $?",
                "6\n"},
    script_case{
        "jobs_lists_running_jobs", "sleep 30 & sleep 31 & jobs; kill %1 %2; wait; jobs; echo end",
        "[1]   Running                 sleep 30\n[2]+  Running                 sleep 31\nend\n"},
    script_case{"numbering",
                "sleep 30 & sleep 30 & kill %1; wait %1; sleep 30 & jobs; kill %2 %3; "
                "wait; sleep 30 & jobs; kill %1",
                "[2]   Running                 sleep 30\n[3]+  Running                 sleep 30\n"
                "[1]+  Running                 sleep 30\n"},
    script_case{"fg_and_bg_without_jobs", "fg; echo $?; bg %2; echo $?", "1\n1\n",
                "kavrin-sh: fg: no such job\nkavrin-sh: bg: no such job\n"},
    script_case{"fg_without_job_control", "sleep 30 & fg; echo $?; bg; echo $?; kill %1", "1\n1\n",
                "kavrin-sh: fg: no job control\nkavrin-sh: bg: no job control\n"},
    script_case{"trapped_signal_ends_wait",
                "trap 'echo term; kill $c; exit 5' TERM; sleep 30 & c=$!; p=$$; "
                "(kill $p) & wait $c; echo not",
                "term\n", "", 5},
    script_case{"deaths_by_signal_described",
                "sh -c 'kill -SEGV $$'; echo $?; sh -c 'kill -USR1 $$'; echo $?; "
                "sh -c 'kill $$'; echo $?; sh -c 'kill $$' | true; echo $?; yes | head -n 1",
                "139\n138\n143\n0\ny\n", "Segmentation fault\nUser defined signal 1\nTerminated\n"},
    script_case{"no_zombie_after_jobs_or_wait",
                "z() { ps -o stat= --ppid $$ | grep -c Z; }; true & p=$!; "
                "until grep -q ') Z' /proc/$p/stat; do :; done; jobs; z; true & true & wait; z",
                "0\n0\n", "", 1});

// A program that dies of SIGINT sent to it alone does not end the script:
// its status is 130 and the script goes on. SIGINT sent to the shell itself
// ends it.
SCRIPT_CASES(Interrupt,
             script_case{"child_killed_alone", "sh -c 'kill -INT $$'; echo $?; echo goes on",
                         "130\ngoes on\n"},
             script_case{
                 "child_re_raises_after_clean_up",
                 "sh -c 'trap \"echo clean; trap - INT; kill -INT \\$\\$\" INT; kill -INT $$'; "
                 "echo $?; for i in 1 2; do sh -c 'kill -INT $$'; done; echo loop went on",
                 "clean\n130\nloop went on\n"},
             script_case{"shell_itself", "kill -INT $$; echo not", "", "", 130},
             script_case{"shell_with_trap", "trap 'echo caught' INT; kill -INT $$; echo goes on",
                         "caught\ngoes on\n"});

} // namespace

namespace {

// --- An interactive shell on a terminal ----------------------------------

class Terminal : public testing::Test {
  protected:
    void SetUp() override {
        ts::PtyOptions opts;
        opts.args = {sh_path(), "-i"};
        opts.env = {"TERM=dumb", "PS1=P> "};
        std::string error;
        auto spawned = ts::Pty::spawn(opts, &error);
        ASSERT_TRUE(spawned) << error;
        pty.emplace(std::move(*spawned));
        ASSERT_TRUE(pty->expect("P> "));
    }
    void TearDown() override {
        if (!pty)
            return;
        pty->send("kill -9 %1 %2 %3 2>/dev/null; exit 0\n");
        pty->wait();
    }

    // Types a line and waits for the next prompt.
    bool line(std::string_view text) {
        return pty->send(std::string(text) + "\n") && pty->expect("P> ");
    }
    // Types a line and gives what came back for it, up to the next prompt.
    std::string said(std::string_view text) {
        size_t from = pty->output().size();
        return line(text) ? pty->output().substr(from) : "";
    }
    bool status_is(int status) {
        return said("echo status=$?").find("status=" + std::to_string(status) + "\r\n") !=
               std::string::npos;
    }
    // Gives empty lines until a job notice TEXT has come before a prompt.
    bool reported(const std::string &text) {
        for (int i = 0; i < 500; i++) {
            if (pty->output().find(text) != std::string::npos)
                return true;
            if (!line(""))
                return false;
            usleep(10 * 1000);
        }
        return false;
    }
    pid_t foreground() const { return tcgetpgrp(pty->master()); }
    // Waits until a command started by the shell owns the terminal, so that
    // a control character typed now reaches the command, not the shell.
    pid_t wait_for_foreground_command() const {
        pid_t fg = -1;
        bool found = eventually([&] {
            fg = foreground();
            return fg > 0 && fg != pty->pid();
        });
        return found ? fg : -1;
    }
    // Waits until the leader of the terminal's foreground group runs NAME.
    bool wait_for_foreground_program(const std::string &name) const {
        return eventually([&] {
            pid_t fg = foreground();
            auto comm = ts::read_file("/proc/" + std::to_string(fg) + "/comm");
            return fg != pty->pid() && comm && *comm == name + "\n";
        });
    }
    bool wait_for_modes(tcflag_t echo) const {
        return eventually([&] {
            struct termios t {};
            return tcgetattr(pty->master(), &t) == 0 && (t.c_lflag & ECHO) == echo;
        });
    }
    tcflag_t echo_flag() const {
        struct termios t {};
        tcgetattr(pty->master(), &t);
        return t.c_lflag & ECHO;
    }

    std::optional<ts::Pty> pty;
};

// Ctrl-Z stops a program, bg continues it in the background and fg brings it
// back, handing the terminal to its group each time; Ctrl-C then ends it.
TEST_F(Terminal, StopContinueAndForeground) {
    ASSERT_TRUE(pty->send("sleep 30\n"));
    pid_t group = wait_for_foreground_command();
    ASSERT_GT(group, 0);
    ASSERT_TRUE(pty->send("\x1a"));
    ASSERT_TRUE(pty->expect("\r\n[1]+  Stopped                 sleep 30\r\n"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_EQ(foreground(), pty->pid());
    EXPECT_TRUE(status_is(148));
    EXPECT_NE(said("jobs").find("[1]+  Stopped                 sleep 30\r\n"), std::string::npos);

    ASSERT_TRUE(line("bg"));
    EXPECT_NE(pty->output().find("[1]+ sleep 30 &\r\n"), std::string::npos);
    EXPECT_EQ(foreground(), pty->pid());
    ASSERT_TRUE(line("jobs"));
    EXPECT_NE(pty->output().find("[1]+  Running                 sleep 30\r\n"), std::string::npos);

    ASSERT_TRUE(pty->send("fg %1\n"));
    ASSERT_TRUE(pty->expect("sleep 30\r\n"));
    EXPECT_EQ(wait_for_foreground_command(), group);
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_EQ(foreground(), pty->pid());
    EXPECT_TRUE(status_is(130));
    ASSERT_TRUE(line("jobs; echo listed"));
    EXPECT_NE(pty->output().find("\r\nlisted\r\n"), std::string::npos);
    EXPECT_EQ(pty->output().find("Done"), std::string::npos);
}

// Finished background jobs are reported before the next prompt, with their
// status when it is not 0.
TEST_F(Terminal, FinishedJobsAreReported) {
    // On one line, so that no notice comes between the starts and takes a
    // number back.
    ASSERT_TRUE(line("sleep 30 & false & true &"));
    for (const char *number : {"[1] ", "[2] ", "[3] "})
        EXPECT_NE(pty->output().find(number), std::string::npos) << number;
    EXPECT_EQ(foreground(), pty->pid());
    EXPECT_TRUE(reported("[2]   Exit 1                  false\r\n"));
    EXPECT_TRUE(reported("[3]   Done                    true\r\n"));
    ASSERT_TRUE(line("kill %1"));
    EXPECT_TRUE(reported("[1]   Exit 143                sleep 30\r\n"));
}

// Ctrl-C stops a loop, whether the shell or a program of the loop is on
// the terminal, and ends a wait for a background job.
TEST_F(Terminal, InterruptStopsLoopsAndWait) {
    ASSERT_TRUE(pty->send("while :; do sleep 1; done; echo af\"\"ter\n"));
    ASSERT_GT(wait_for_foreground_command(), 0);
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_TRUE(status_is(130));

    ASSERT_TRUE(pty->send("echo looping; while :; do :; done; echo af\"\"ter\n"));
    ASSERT_TRUE(pty->expect("looping\r\n"));
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_TRUE(status_is(130));

    // A command whose words, file name or assignments were being expanded
    // does not run. Each command says MARK once it is expanding.
    auto interrupt_at = [&](const std::string &command, const std::string &mark) {
        size_t from = pty->output().size();
        EXPECT_TRUE(pty->send(command + "\n") && pty->expect(mark + "\r\n") && pty->send("\x03") &&
                    pty->expect("P> "))
            << command;
        return pty->output().substr(from);
    };
    EXPECT_EQ(interrupt_at("echo \"[$(echo expanding >&2; sleep 30)]\"", "expanding").find("[]"),
              std::string::npos);
    EXPECT_TRUE(status_is(130));
    ts::TempDir dir;
    interrupt_at("echo data > " + dir.path() + "/out$(echo naming >&2; sleep 30)", "naming");
    EXPECT_FALSE(ts::read_file(dir.file("out")));
    EXPECT_EQ(interrupt_at("X=$(echo prefixing >&2; sleep 30) echo called\"\" with", "prefixing")
                  .find("called with"),
              std::string::npos);
    interrupt_at("v=kept; v=$(echo assigning >&2; sleep 30)", "assigning");
    EXPECT_NE(said("echo \"[$v]\"").find("[kept]"), std::string::npos);

    ASSERT_TRUE(line("sleep 30 &"));
    ASSERT_TRUE(pty->send("echo waiting; wait; echo af\"\"ter\n"));
    ASSERT_TRUE(pty->expect("waiting\r\n"));
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_TRUE(status_is(130));
    EXPECT_EQ(pty->output().find("after\r\n"), std::string::npos);
    ASSERT_TRUE(line("jobs"));
    EXPECT_NE(pty->output().find("[1]+  Running                 sleep 30\r\n"), std::string::npos);
}

// A trapped signal that comes while a program runs has its action run
// even when Ctrl-C then ends the program.
TEST_F(Terminal, TrapRunsAfterInterruptedCommand) {
    ASSERT_TRUE(line("trap 'echo got-usr1' USR1"));
    ASSERT_TRUE(pty->send("sleep 30\n"));
    ASSERT_GT(wait_for_foreground_command(), 0);
    kill(pty->pid(), SIGUSR1);
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("got-usr1\r\n"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_TRUE(status_is(130));
}

// An interactive shell running a command string that Ctrl-C stops still
// runs its EXIT trap, and ends with the interrupt's status.
TEST(Interrupted, CommandStringRunsExitTrap) {
    ts::PtyOptions opts;
    opts.args = {sh_path(), "-i", "-c",
                 "trap 'echo exit-trap' EXIT; echo looping; while :; do :; done"};
    opts.env = {"TERM=dumb"};
    std::string error;
    auto pty = ts::Pty::spawn(opts, &error);
    ASSERT_TRUE(pty) << error;
    ASSERT_TRUE(pty->expect("looping\r\n"));
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("exit-trap\r\n"));
    EXPECT_EQ(pty->wait(), 130);
}

// Terminal modes left by a program that exits normally become the shell's;
// those of a program killed by a signal are undone.
TEST_F(Terminal, ModesKeptOrRestored) {
    ASSERT_TRUE(line("stty -echo"));
    EXPECT_EQ(echo_flag(), 0u);
    // The interrupt must come once the program sleeps: a shell that gets it
    // while it waits for a program that then exits normally goes on.
    ASSERT_TRUE(pty->send("sh -c 'stty echo; exec sleep 30'\n"));
    ASSERT_TRUE(wait_for_modes(ECHO));
    ASSERT_TRUE(wait_for_foreground_program("sleep"));
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("P> "));
    EXPECT_EQ(echo_flag(), 0u);
    ASSERT_TRUE(line("stty echo"));
    EXPECT_EQ(echo_flag(), static_cast<tcflag_t>(ECHO));
}

// Waits until a program named NAME in session SID sleeps (in its read of
// the terminal).
bool wait_for_sleeping(pid_t sid, const std::string &name) {
    return eventually([&] {
        DIR *proc = opendir("/proc");
        if (!proc)
            return false;
        bool found = false;
        while (dirent *entry = readdir(proc)) {
            auto stat = ts::read_file("/proc/"s + entry->d_name + "/stat");
            size_t close = stat ? stat->rfind(')') : std::string::npos;
            if (close == std::string::npos || stat->find("(" + name + ")") == std::string::npos)
                continue;
            // After the name: state, parent, group, session.
            std::istringstream fields(stat->substr(close + 2));
            char state = 0;
            long parent = 0, group = 0, session = 0;
            fields >> state >> parent >> group >> session;
            found |= session == sid && state == 'S';
        }
        closedir(proc);
        return found;
    });
}

// A command substitution runs in the shell's own process group, where no
// job could be made of it: Ctrl-Z passes over it and what it starts, also
// inside a script it runs, and the command goes on. The shell is started
// from another one here, as from a terminal emulator's shell: the group of
// a session leader is orphaned, and the system drops stop keys for it.
TEST(StopKey, PassesOverSubstitution) {
    ts::PtyOptions opts;
    opts.args = {"/bin/sh", "-c", "\"$0\" -i", sh_path()};
    opts.env = {"TERM=dumb", "PS1=P> "};
    std::string error;
    auto pty = ts::Pty::spawn(opts, &error);
    ASSERT_TRUE(pty) << error;
    ASSERT_TRUE(pty->expect("P> "));
    for (const std::string &inner :
         {std::string("head -n 1"), sh_path() + " -c 'head -n 1; true'"}) {
        ASSERT_TRUE(pty->send("echo \"got $(" + inner + ")\"\n"));
        ASSERT_TRUE(wait_for_sleeping(pty->pid(), "head"));
        ASSERT_TRUE(pty->send("\x1a"));
        ASSERT_TRUE(pty->send("typed\n"));
        ASSERT_TRUE(pty->expect("got typed\r\n")) << inner;
        ASSERT_TRUE(pty->expect("P> "));
    }
    pty->send("exit\n");
    EXPECT_EQ(pty->wait(), 0);
}

// What each of INT, TERM and USR1 does in the shell after each step: "-"
// default, "i" ignored, "c" caught. "trap -" gives back the shell's own
// disposition, which differs between interactive and other shells.
std::string dispositions(bool interactive, const std::string &steps) {
    ts::RunOptions opts;
    opts.args = {sh_path()};
    if (interactive)
        opts.args.push_back("-i");
    opts.args.push_back("-c");
    opts.args.push_back("p=$$; q() { grep -E '^Sig(Ign|Cgt)' /proc/$p/status; }; q; " + steps);
    ts::RunResult r = ts::run(opts);
    std::string states;
    std::istringstream lines(r.out);
    std::string name, hex;
    unsigned long long ignored = 0;
    while (lines >> name >> hex) {
        unsigned long long mask = std::stoull(hex, nullptr, 16);
        if (name == "SigIgn:") {
            ignored = mask;
            continue;
        }
        if (!states.empty())
            states += ' ';
        for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
            unsigned long long bit = 1ull << (sig - 1);
            states += ignored & bit ? 'i' : mask & bit ? 'c' : '-';
        }
    }
    return states;
}

TEST(Traps, DispositionsAndReset) {
    const std::string steps =
        "trap '' INT; q; trap - INT; q; trap x TERM USR1; q; trap - TERM USR1; q; trap '' TERM; q";
    EXPECT_EQ(dispositions(false, steps), "--- i-- --- -cc --- -i-");
    EXPECT_EQ(dispositions(true, steps), "ci- ii- ci- ccc ci- ci-");
}

// Another user's process cannot be signalled; the system's reason is shown.
// The target is a root process in a session of its own: the system lets
// SIGCONT through to any process of the sender's session, whoever owns it.
TEST(Kill, OthersProcess) {
    TS_REQUIRE_ROOT();
    pid_t target = fork();
    ASSERT_GE(target, 0);
    if (target == 0) {
        setsid();
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string pid = std::to_string(target);
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c",
                 "kill -0 " + pid + "; echo $?; kill -s CONT " + pid + " $$; echo $?"};
    opts.in_child = [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(99);
    };
    ts::RunResult r = ts::run(opts);
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
    EXPECT_EQ(r.out, "1\n1\n");
    const std::string refused = "kavrin-sh: kill: (" + pid + "): Operation not permitted\n";
    EXPECT_EQ(r.err, refused + refused);
    EXPECT_EQ(r.status, 0);
}

} // namespace

namespace {

// The handlers only store into flags: between the arrival of each signal and
// the return from its handler the shell makes no system call (no output, no
// lock, no memory from the system).
TEST(Handlers, MakeNoSystemCall) {
    TS_REQUIRE_TOOL("strace");
    ts::TempDir dir;
    std::string log = dir.file("trace");
    ts::RunOptions opts;
    opts.args = {"strace",
                 "-o",
                 log,
                 sh_path(),
                 "-i",
                 "-c",
                 "trap 'echo usr1' USR1; kill -USR1 $$; kill -USR1 $$; kill -INT $$; echo end"};
    // The leak checker cannot work under a tracer.
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
    ts::RunResult r = ts::run(opts);
    // The interrupt stops the rest of the command list, as Ctrl-C would.
    ASSERT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, "usr1\nusr1\n");
    auto trace = ts::read_file(log);
    ASSERT_TRUE(trace);
    int handled = 0;
    size_t at = 0;
    while ((at = trace->find("--- SIG", at)) != std::string::npos) {
        size_t next = trace->find('\n', at) + 1;
        EXPECT_EQ(trace->compare(next, 12, "rt_sigreturn"), 0)
            << trace->substr(at, trace->find('\n', next) - at);
        handled++;
        at = next;
    }
    EXPECT_EQ(handled, 3);
}

} // namespace
