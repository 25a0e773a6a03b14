/*
 * Checks the exit status and messages of builtin_test, called both as "test" and as "[". Tables
 * cover expressions that need only their words, and each row carries the command name because the
 * two names follow different rules. Very long expressions are built by repeated() to probe
 * recursion and the nesting limit. File operators run against a set of real files that the
 * TestFiles fixture creates anew for each test, with its run() helper adding the command name and
 * expecting no message.
 */
#include "builtins_io.h"
#include "capture.h"

#include <gtest/gtest.h>
#include <testsupport.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const std::string missing_bracket = "kavrin-sh: [: missing `]'\n";
// This message and the next say "test" even when the command was called as "[".
const std::string not_integer = "kavrin-sh: test: integer expression expected\n";
const std::string too_many = "kavrin-sh: test: too many arguments\n";

struct test_case {
    std::vector<std::string> args; // with the command name
    int status;
    // The error text is compared in every row, so a row with status 2 and no text expects the
    // failure to be silent.
    std::string err = "";
};

void PrintTo(const test_case &c, std::ostream *os) {
    *os << printable_args(c.args);
}

class TestBuiltin : public testing::TestWithParam<test_case> {};

TEST_P(TestBuiltin, Status) {
    const test_case &c = GetParam();
    builtin_run r = call(builtin_test, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

// The number of words decides how they are read. A single word is true when it is not empty, even
// if it looks like an operator, so "-z", "!" and "(" alone give 0. With three words a binary
// operator in the middle comes first: "! = x" compares "!" with "x" and gives 1 instead of
// negating. For "[" only the last word closes the expression, so in "[ ] ]" the first "]" is an
// operand.
INSTANTIATE_TEST_SUITE_P(
    Words, TestBuiltin,
    testing::Values(
        test_case{{"test"}, 1}, test_case{{"[", "]"}, 1}, test_case{{"["}, 2, missing_bracket},
        test_case{{"[", "x"}, 2, missing_bracket}, test_case{{"[", "x", "] "}, 2, missing_bracket},
        test_case{{"[", "x", "]"}, 0}, test_case{{"[", "]", "]"}, 0},
        test_case{{"[", "a", "b", "]"}, 2, too_many},
        test_case{{"[", "x", "-eq", "1", "]"}, 2, not_integer},
        test_case{{"test", "x", "]"}, 2, too_many}, test_case{{"test", "x"}, 0},
        test_case{{"test", ""}, 1}, test_case{{"test", "-n"}, 0}, test_case{{"test", "-z"}, 0},
        test_case{{"test", "!"}, 0}, test_case{{"test", "("}, 0}, test_case{{"test", "-o"}, 0},
        test_case{{"test", "!", "!"}, 1}, test_case{{"test", "!", ""}, 0},
        test_case{{"test", "=", "=", "="}, 0}, test_case{{"test", "!", "=", "x"}, 1},
        test_case{{"test", "-n", "="}, 0}, test_case{{"test", "-z", "!"}, 1},
        test_case{{"test", "-n", ""}, 1}, test_case{{"test", "-z", ""}, 0},
        test_case{{"test", "!", "a", "=", "b"}, 0}, test_case{{"test", "!", "!", "a"}, 0},
        test_case{{"test", "(", "a", ")"}, 0}, test_case{{"test", "(", "", ")"}, 1},
        test_case{{"test", "(", "a", "=", "a", ")"}, 0}, test_case{{"test", "(", "!", ")"}, 2},
        test_case{{"test", "(", "a", "=", "a"}, 2}, test_case{{"test", "-q", "x"}, 2, too_many},
        test_case{{"test", "a", "b"}, 2, too_many}, test_case{{"test", "a", "-a"}, 2},
        test_case{{"test", "a", "-o"}, 2}, test_case{{"test", "!", "-n"}, 1}));

// "-a" binds tighter than "-o". The second row shows it: a = a is true, and the "-a" pair after it
// is false, so the whole is true with status 0. Working from left to right would end with "-a" on
// a false right side and give 1.
INSTANTIATE_TEST_SUITE_P(
    AndOr, TestBuiltin,
    testing::Values(test_case{{"test", "a", "=", "b", "-o", "c", "=", "c", "-a", "d", "=", "e"}, 1},
                    test_case{{"test", "a", "=", "a", "-o", "c", "=", "d", "-a", "x", "=", "y"}, 0},
                    test_case{{"test", "a", "-a", ""}, 1}, test_case{{"test", "a", "-a", "b"}, 0},
                    test_case{{"test", "", "-o", ""}, 1}, test_case{{"test", "", "-o", "b"}, 0},
                    test_case{{"test", "(", "", "-o", "x", ")", "-a", "y"}, 0},
                    test_case{{"test", "!", "", "-a", "x"}, 0},
                    // The right side is evaluated even when the left decides.
                    test_case{{"test", "a", "-o", "x", "-eq", "1"}, 2, not_integer},
                    test_case{{"test", "", "-a", "x", "-eq", "1"}, 2, not_integer}));

// When one text is the start of the other, the shorter sorts first, so "ab" > "a" is true.
INSTANTIATE_TEST_SUITE_P(
    Strings, TestBuiltin,
    testing::Values(test_case{{"test", "a", "=", "a"}, 0}, test_case{{"test", "a", "==", "b"}, 1},
                    test_case{{"test", "a", "!=", "b"}, 0}, test_case{{"test", "a", "!=", "a"}, 1},
                    test_case{{"test", "a", "<", "b"}, 0}, test_case{{"test", "b", "<", "a"}, 1},
                    test_case{{"test", "a", ">", "b"}, 1}, test_case{{"test", "ab", ">", "a"}, 0},
                    // Bytes compare unsigned.
                    test_case{{"test", "\xc3", ">", "z"}, 0}));

// Leading white space, one sign and leading zeros are accepted. Trailing space, hex, empty text
// and a sign without digits are errors. 18446744073709551616 is two to the power of 64, which
// would wrap to 0 in a 64-bit word and wrongly equal "0".
INSTANTIATE_TEST_SUITE_P(
    Integers, TestBuiltin,
    testing::Values(
        test_case{{"test", " 5", "-eq", "5"}, 0}, test_case{{"test", "\t+5", "-eq", "005"}, 0},
        test_case{{"test", "-0", "-eq", "0"}, 0}, test_case{{"test", "-5", "-lt", "+3"}, 0},
        test_case{{"test", "3", "-ne", "3"}, 1}, test_case{{"test", "3", "-le", "3"}, 0},
        test_case{{"test", "4", "-le", "3"}, 1}, test_case{{"test", "-3", "-gt", "-4"}, 0},
        test_case{{"test", "-10", "-ge", "-9"}, 1}, test_case{{"test", "10", "-gt", "9"}, 0},
        // Numbers beyond a machine word still compare exactly.
        test_case{{"test", "99999999999999999999", "-gt", "99999999999999999998"}, 0},
        test_case{{"test", "-99999999999999999999", "-lt", "-99999999999999999998"}, 0},
        test_case{{"test", "18446744073709551616", "-eq", "0"}, 1},
        test_case{{"test", "5x", "-eq", "5"}, 2, not_integer},
        test_case{{"test", "", "-eq", "0"}, 2, not_integer},
        test_case{{"test", "5 ", "-eq", "5"}, 2, not_integer},
        test_case{{"test", "0x10", "-eq", "16"}, 2, not_integer},
        test_case{{"test", "+", "-eq", "0"}, 2, not_integer},
        test_case{{"test", "-", "-eq", "0"}, 2, not_integer},
        test_case{{"test", "1", "-lt", "a"}, 2, not_integer}));

// Arguments for test: the command name, then count copies of each word of
// before, the middle words, then count copies of each word of after.
std::vector<std::string> repeated(int count, const std::vector<std::string> &before,
                                  const std::vector<std::string> &middle,
                                  const std::vector<std::string> &after = {}) {
    // For example, a count of 2 with before {"!", "("}, middle {"a"} and after {")"} gives: test !
    // ( ! ( a ) ).
    std::vector<std::string> args{"test"};
    for (int i = 0; i < count; ++i)
        args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), middle.begin(), middle.end());
    for (int i = 0; i < count; ++i)
        args.insert(args.end(), after.begin(), after.end());
    return args;
}

// An even number of "!" leaves the result as it was and an odd number flips it: 100000 keep "a"
// true, 100001 make it false, and 99999 turn the false a = b into true. The empty error text shows
// that the nesting limit does not count a plain chain of "!".
TEST(TestDeep, LongChainOfNot) {
    builtin_run r = call(builtin_test, repeated(100000, {"!"}, {"a"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(call(builtin_test, repeated(100001, {"!"}, {"a"})).status, 1);
    EXPECT_EQ(call(builtin_test, repeated(99999, {"!"}, {"a", "=", "b"})).status, 0);
}

TEST(TestDeep, NestedParentheses) {
    // A thousand levels must still be evaluated, and the empty word inside makes the result false.
    EXPECT_EQ(call(builtin_test, repeated(1000, {"("}, {""}, {")"})).status, 1);
    // The 500 negations cancel out, so the true comparison inside still gives 0.
    EXPECT_EQ(call(builtin_test, repeated(500, {"!", "("}, {"a", "=", "a"}, {")"})).status, 0);
    // So many levels must end in an error message and status 2 rather than exhaust the stack. The
    // tests fix no exact limit, only that it lies between 1000 and 50000 levels.
    builtin_run r = call(builtin_test, repeated(100000, {"("}, {"a"}, {")"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavrin-sh: test: nesting too deep\n");
    r = call(builtin_test, repeated(50000, {"!", "("}, {"-n", "x"}, {")"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavrin-sh: test: nesting too deep\n");
}

// Googletest builds a new fixture object for each test, so a test may change modes, owners and
// times without affecting the others.
class TestFiles : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ts::write_file(file, "data"));
        ASSERT_TRUE(ts::write_file(empty, ""));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        // The target is never created, which leaves a link that exists but leads nowhere.
        ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);
        // The "::" is needed because the member named link hides the system function. A hard link
        // also needs its target to exist, so the file has to be written first.
        ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        ASSERT_TRUE(ts::write_file(script, "#!/bin/sh\n", 0755));
    }

    // Suits only expressions that should evaluate without a message. It uses EXPECT because the
    // fatal ASSERT macros work only in functions that return void.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "test");
        builtin_run r = call(builtin_test, args);
        EXPECT_EQ(r.err, "");
        return r.status;
    }

    // Must stay above the paths: members are initialized in the order of declaration, and each
    // path is made by calling tmp.
    ts::TempDir tmp;
    std::string file = tmp.file("file"), empty = tmp.file("empty"), dir = tmp.file("dir"),
                link = tmp.file("link"), dangling = tmp.file("dangling"), hard = tmp.file("hard"),
                fifo = tmp.file("fifo"), script = tmp.file("script"), missing = tmp.file("missing");
};

TEST_F(TestFiles, Types) {
    EXPECT_EQ(run({"-e", file}), 0);
    EXPECT_EQ(run({"-e", missing}), 1);
    EXPECT_EQ(run({"-e", ""}), 1);
    EXPECT_EQ(run({"-f", file}), 0);
    EXPECT_EQ(run({"-f", dir}), 1);
    EXPECT_EQ(run({"-f", link}), 0) << "follows the link";
    EXPECT_EQ(run({"-d", dir}), 0);
    EXPECT_EQ(run({"-d", file}), 1);
    EXPECT_EQ(run({"-p", fifo}), 0);
    EXPECT_EQ(run({"-p", file}), 1);
    EXPECT_EQ(run({"-c", "/dev/null"}), 0);
    EXPECT_EQ(run({"-c", file}), 1);
    // /dev/null is a character device, so the block device test is false although the file exists.
    EXPECT_EQ(run({"-b", "/dev/null"}), 1);
    EXPECT_EQ(run({"-b", missing}), 1);
    EXPECT_EQ(run({"-S", file}), 1);
    EXPECT_EQ(run({"-h", link}), 0);
    // "-h" and "-L" look at the link itself, so a dangling one counts, while "-e" follows it and
    // finds nothing.
    EXPECT_EQ(run({"-L", dangling}), 0);
    EXPECT_EQ(run({"-e", dangling}), 1);
    EXPECT_EQ(run({"-h", file}), 1);
    EXPECT_EQ(run({"-L", missing}), 1);
    EXPECT_EQ(run({"!", "-f", file}), 1);
}

TEST_F(TestFiles, Socket) {
    std::string path = tmp.file("sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address holds the path in a small fixed array. Being strictly shorter leaves room for
    // the NUL that the copy below includes.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding is what creates the socket file; nothing has to listen on it for the type test.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(run({"-S", path}), 0);
    EXPECT_EQ(run({"-p", path}), 1);
    close(fd);
}

TEST_F(TestFiles, ModesAndOwners) {
    EXPECT_EQ(run({"-s", file}), 0);
    EXPECT_EQ(run({"-s", empty}), 1);
    EXPECT_EQ(run({"-s", missing}), 1);
    EXPECT_EQ(run({"-r", file}), 0);
    EXPECT_EQ(run({"-w", file}), 0);
    EXPECT_EQ(run({"-r", missing}), 1);
    EXPECT_EQ(run({"-x", script}), 0);
    EXPECT_EQ(run({"-x", file}), 1);
    EXPECT_EQ(run({"-O", file}), 0);
    EXPECT_EQ(run({"-O", missing}), 1);
    EXPECT_EQ(run({"-G", missing}), 1);
    // A new file may take its group from the directory instead of the process, so the group is set
    // explicitly before "-G" is expected to hold.
    ASSERT_EQ(chown(empty.c_str(), geteuid(), getegid()), 0);
    EXPECT_EQ(run({"-G", empty}), 0);

    // The three special bits are first checked while clear, so that the same checks after chmod
    // show that the bits make the difference.
    EXPECT_EQ(run({"-u", file}), 1);
    EXPECT_EQ(run({"-g", file}), 1);
    EXPECT_EQ(run({"-k", dir}), 1);
    ASSERT_EQ(chmod(file.c_str(), 04755), 0);
    // Linux drops the set-group-ID bit when an unprivileged caller is not in the file's group, so
    // this also relies on the chown above.
    ASSERT_EQ(chmod(empty.c_str(), 02755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    EXPECT_EQ(run({"-u", file}), 0);
    EXPECT_EQ(run({"-g", empty}), 0);
    EXPECT_EQ(run({"-k", dir}), 0);
    EXPECT_EQ(run({"-u", missing}), 1);
}

TEST_F(TestFiles, Terminal) {
    // Standard input is a pipe while a handler runs here.
    EXPECT_EQ(run({"-t", "0"}), 1);
    EXPECT_EQ(run({"-t", "99"}), 1);
    // Too large for any descriptor number; like a negative one, it must simply be false and not an
    // error, as run() expects no message.
    EXPECT_EQ(run({"-t", "99999999999999999999"}), 1);
    EXPECT_EQ(run({"-t", "-1"}), 1);
}

TEST_F(TestFiles, TimesAndIdentity) {
    // The first entry is the access time and the second the modification time. Only the latter
    // differs, by 100 nanoseconds within the same second, so comparing whole seconds would find
    // the files equally old.
    timespec older[2] = {{1000, 0}, {1000, 100}};
    timespec newer[2] = {{1000, 0}, {1000, 200}};
    ASSERT_EQ(utimensat(AT_FDCWD, empty.c_str(), older, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), newer, 0), 0);
    EXPECT_EQ(run({file, "-nt", empty}), 0) << "nanoseconds decide";
    EXPECT_EQ(run({empty, "-nt", file}), 1);
    EXPECT_EQ(run({empty, "-ot", file}), 0);
    EXPECT_EQ(run({file, "-ot", empty}), 1);
    EXPECT_EQ(run({file, "-nt", file}), 1);
    // An existing file counts as newer than a missing one, and a missing one as older than an
    // existing one. With both missing, neither is newer.
    EXPECT_EQ(run({file, "-nt", missing}), 0);
    EXPECT_EQ(run({missing, "-nt", file}), 1);
    EXPECT_EQ(run({missing, "-ot", file}), 0);
    EXPECT_EQ(run({file, "-ot", missing}), 1);
    EXPECT_EQ(run({missing, "-nt", missing}), 1);

    // A hard link is the same file under another name, and a symbolic link is followed to its
    // target, so both match. Two missing paths do not match, even when they are spelled the same.
    EXPECT_EQ(run({file, "-ef", hard}), 0);
    EXPECT_EQ(run({file, "-ef", link}), 0);
    EXPECT_EQ(run({file, "-ef", empty}), 1);
    EXPECT_EQ(run({missing, "-ef", missing}), 1);
}

} // namespace
