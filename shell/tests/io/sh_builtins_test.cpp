// echo, printf, read, test and "[" through the built shell: what scripts
// see, including exit statuses, messages and what read leaves unread.
#include <gtest/gtest.h>
#include <testsupport.h>

#include <optional>
#include <string>
#include <unistd.h>

using namespace std::string_literals;

namespace {

// One script for the shell and all that it should leave behind. The input is the script's standard
// input, and status is that of the whole shell, so scripts print "$?" to show the status of a
// single command.
struct sh_case {
    std::string name;
    std::string script;
    std::string input;
    std::string out;
    std::string err = "";
    int status = 0;
};

void PrintTo(const sh_case &c, std::ostream *os) {
    *os << c.name;
}

class ShellBuiltins : public testing::TestWithParam<sh_case> {};

TEST_P(ShellBuiltins, Script) {
    const sh_case &c = GetParam();
    ts::RunOptions opts;
    // Each case starts a shell of its own, so variables such as IFS cannot leak from one case into
    // another.
    opts.args = {ts::program("kavrin-sh"), "-c", c.script};
    opts.stdin_data = c.input;
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// In "options" the first echo writes no newline, so "-q" follows directly, and in "-eE" the last
// letter wins and leaves "\t" as it is. In "stop", "\c" drops the second argument and the newline,
// and the newline that is seen comes from the next echo.
INSTANTIATE_TEST_SUITE_P(
    Echo, ShellBuiltins,
    testing::Values(sh_case{"options", R"(echo -n -e 'a\tb'; echo -q; echo -eE '\t' - --)", "",
                            "a\tb-q\n\\t - --\n"},
                    sh_case{"stop", R"(echo -e 'a\cb' c; echo)", "", "a\n"},
                    sh_case{"escapes", R"(echo -e '\x41\0102\101\xZ')", "", "ABA\0Z\n"s},
                    sh_case{"full_device", R"(echo hi >/dev/full; echo $?)", "", "1\n"}));

// In "invalid" the "a" is written before the bad conversion, and the echo after it adds " 1",
// which gives "a 1".
INSTANTIATE_TEST_SUITE_P(
    Printf, ShellBuiltins,
    testing::Values(
        sh_case{"reuse", R"(printf '%s-%s\n' a b c; printf 'x\n' a b)", "", "a-b\nc-\nx\n"},
        sh_case{"numbers", R"(printf '%d %x %o|%d|%d\n' 0x10 255 8 "'A" abc)", "",
                "16 ff 10|65|0\n"},
        sh_case{"width", R"(printf '%5.2f|%-4s|\n' 3.14159 ab)", "", " 3.14|ab  |\n"},
        sh_case{"escapes", R"(printf '\101\x41\n'; printf '%b' 'a\tb\c' z)", "", "AA\na\tbz"},
        sh_case{"substitution", R"(x=$(printf '%03d' 7); echo "[$x]")", "", "[007]\n"},
        sh_case{"usage", R"(printf; echo $?)", "", "2\n",
                "kavrin-sh: printf: usage: printf format [arguments]\n"},
        sh_case{"invalid", R"(printf 'a%qb' x; echo " $?")", "", "a 1\n",
                "kavrin-sh: printf: %q: invalid format\n"},
        sh_case{"full_device", R"(printf 'x\n' >/dev/full; echo $?)", "", "1\n"}));

// A last line without a newline is assigned but read returns 1. That is why "no_newline" prints "1
// abc", and why "loop" never runs its body for the final "c". In "rest_for_next" and
// "rest_of_file", cat shares the descriptor with read, so its output shows that read stopped right
// after its line.
INSTANTIATE_TEST_SUITE_P(
    Read, ShellBuiltins,
    testing::Values(
        sh_case{"split", R"(read a b; echo "[$a][$b]")", "  one  two  three  \n",
                "[one][two  three]\n"},
        sh_case{"ifs", R"(IFS=:; read a b c; echo "[$a][$b][$c]")", "x::y\n", "[x][][y]\n"},
        sh_case{"ifs_as_name", R"(IFS=:; read IFS b c; echo "[$IFS][$b][$c]")", "x:y:z\n",
                "[x][y][z]\n"},
        sh_case{"reply", R"(read; echo "[$REPLY]")", "  a b  \n", "[  a b  ]\n"},
        sh_case{"raw", R"(read -r x; echo "$x"; read x; echo "$x")", "a\\b\na\\b\n", "a\\b\nab\n"},
        sh_case{"continued", R"(read x; echo "$x")", "ab\\\ncd\n", "abcd\n"},
        sh_case{"no_newline", R"(read x; echo "$? $x"; read y; echo "$? [$y]")", "abc",
                "1 abc\n1 []\n"},
        sh_case{"rest_for_next", R"(read x; echo "x=$x"; cat)", "1\n2\n3\n", "x=1\n2\n3\n"},
        sh_case{"loop", R"(while read l; do echo "<$l>"; done)", "a\nb\nc", "<a>\n<b>\n"},
        sh_case{"rest_of_file",
                R"(f=$(mktemp); printf 'a\nb\\\nc\nd\n' >"$f"
                   { read x; read y; echo "$x/$y"; cat; } <"$f"; rm -f "$f")",
                "", "a/bc\nd\n"},
        sh_case{"prompt", R"(read -p 'name? ' x; echo "$x")", "kim\n", "kim\n", "name? "},
        sh_case{"export_kept", R"(export x=old; read x; env | grep '^x=')", "new\n", "x=new\n"},
        sh_case{"bad_option", R"(read -x; echo $?)", "", "2\n",
                "kavrin-sh: read: -x: invalid option\n"}));

// In "integers", a leading blank is accepted but "5x" is an error with status 2, which scripts can
// tell from a plain false with status 1.
INSTANTIATE_TEST_SUITE_P(
    Test, ShellBuiltins,
    testing::Values(
        sh_case{"empty", R"([ ]; echo $?; test; echo $?)", "", "1\n1\n"},
        sh_case{"missing_bracket", R"([ x; echo $?)", "", "2\n", "kavrin-sh: [: missing `]'\n"},
        sh_case{"integers", R"([ ' 5' -eq 5 ] && echo eq; test 5x -eq 5; echo $?)", "", "eq\n2\n",
                "kavrin-sh: test: integer expression expected\n"},
        sh_case{"too_many", R"(test -q x; echo $?)", "", "2\n",
                "kavrin-sh: test: too many arguments\n"},
        sh_case{"precedence", R"(test a = b -o c = c -a d = e; echo $?; test ! a = b; echo $?)", "",
                "1\n0\n"},
        sh_case{"files", R"(if [ -d / ] && [ ! -f / ] && [ -e /dev/null ]; then echo ok; fi)", "",
                "ok\n"},
        sh_case{"loop", R"(i=0; while [ $i -lt 3 ]; do printf '%d ' $i; i=$((i+1)); done)", "",
                "0 1 2 "}));

} // namespace

namespace {

// True once the process is blocked in a read of descriptor 0, as its
// current system call shows.
bool wait_for_read_of_stdin(pid_t pid) {
    // On Linux this file shows the number of the system call a process is blocked in, followed by
    // its arguments in hex.
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    // Up to 20000 tries with 500 microseconds between them, so it gives up after roughly ten
    // seconds.
    for (int tries = 0; tries < 20000; ++tries) {
        std::optional<std::string> call = ts::read_file(path);
        if (!call)
            return false;
        // System call 0 is read on x86-64, and 0x0 is its first argument, the descriptor. Other
        // architectures number their calls differently.
        if (call->rfind("0 0x0 ", 0) == 0)
            return true;
        usleep(500);
    }
    return false;
}

// Ctrl-C while read waits at the terminal of an interactive shell: read
// gives up with status 130 and assigns nothing.
TEST(ShellRead, InterruptedAtTheTerminal) {
    ts::PtyOptions opts;
    opts.args = {ts::program("kavrin-sh"), "-i"};
    // A fixed PS1 gives the test a known prompt to wait for.
    opts.env = {"TERM=dumb", "PS1=$ ", "HOME=/nonexistent"};
    std::string error;
    auto pty = ts::Pty::spawn(opts, &error);
    ASSERT_TRUE(pty) << error;
    ASSERT_TRUE(pty->expect("$ "));
    ASSERT_TRUE(pty->send("x=old; echo waiting; read x\n"));
    // The marker is the output of echo, not the terminal's echo of the
    // line; after it the next read of the terminal is the builtin's.
    ASSERT_TRUE(pty->expect("waiting\r\n"));
    // The shell must already be blocked in read, otherwise the interrupt could arrive before the
    // builtin starts and the test would check something else.
    ASSERT_TRUE(wait_for_read_of_stdin(pty->pid()));
    // Byte 3 is Ctrl-C, which a terminal in its usual mode turns into SIGINT.
    ASSERT_TRUE(pty->send("\x03"));
    ASSERT_TRUE(pty->expect("$ "));
    ASSERT_TRUE(pty->send("echo \"status=$? x=$x\"\n"));
    // The terminal's echo of the typed line holds "status=$?" unexpanded, so only the output of
    // the command can match. The value "old" shows that x was not assigned.
    EXPECT_TRUE(pty->expect("status=130 x=old")) << pty->output();
    pty->send("exit\n");
    pty->wait();
}

} // namespace
