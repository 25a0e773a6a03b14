/*
 * Checks builtin_printf in this process: first by tables of arguments with the expected output,
 * status and message, then by separate tests for what a table cannot hold. Those compare long
 * floating-point results with the C library, count more than two gigabytes of padding through a
 * pipe, and make the output fail or be interrupted. The interrupted flag and descriptor 1 belong
 * to the whole process, so a test that changes either must put it back before the next one runs.
 */
#include "builtins_io.h"
#include "capture.h"
#include "core_stub.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::string_literals;

namespace {

struct printf_case {
    std::vector<std::string> args; // format and arguments
    std::string out;
    // The defaults describe success, so only rows that expect a failure spell out a status and a
    // message.
    int status = 0;
    std::string err = "";
};

void PrintTo(const printf_case &c, std::ostream *os) {
    *os << printable_args(c.args);
}

class PrintfTest : public testing::TestWithParam<printf_case> {};

TEST_P(PrintfTest, Output) {
    const printf_case &c = GetParam();
    std::vector<std::string> args{"printf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    builtin_run r = call(builtin_printf, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

const std::string bad_q = "kavrin-sh: printf: %q: invalid format\n";

// The format is used again while arguments remain: "%s-%s\n" with a, b, c makes a second pass in
// which the missing argument is empty, giving "c-". A format that takes no arguments is printed
// once, however many are given. "\c" inside a "%b" argument ends only that argument, so "x\cy" and
// "z" give "x|z|".
INSTANTIATE_TEST_SUITE_P(Reuse, PrintfTest,
                         testing::Values(printf_case{{"%s-%s\n", "a", "b", "c"}, "a-b\nc-\n"},
                                         printf_case{{"%s\n", "a", "b", "c"}, "a\nb\nc\n"},
                                         printf_case{{"x\n", "a", "b"}, "x\n"},
                                         printf_case{{"plain"}, "plain"},
                                         printf_case{{"%s %", "a", "b"}, "a b "},
                                         printf_case{{"%5.", "a"}, ""},
                                         printf_case{{"%b|", "x\\cy", "z"}, "x|z|"},
                                         printf_case{{"%b", "a\\tb\\c", "z"}, "a\tbz"}));

// In the format, "\0" counts as one of at most three octal digits, unlike in echo: "\0101" is
// octal 010, a backspace, and then "1". "\7777" takes 777, which wraps to 0xff, and leaves a "7".
// That expected text is split into two literals because C++ would otherwise read the 7 as part of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Escapes, PrintfTest,
    testing::Values(printf_case{{"\\101\\n"}, "A\n"}, printf_case{{"\\x41"}, "A"},
                    printf_case{{"\\x4a1"}, "J1"}, printf_case{{"\\xZ"}, "\0Z"s},
                    printf_case{{"\\0101"}, "\b1"},
                    printf_case{{"\\7777"},
                                "\xff"
                                "7"},
                    printf_case{{"a\\cb"}, "ab"}, printf_case{{"a\\"}, "a\\"},
                    printf_case{{"\\q\\\\"}, "\\q\\"},
                    printf_case{{"\\a\\b\\e\\f\\n\\r\\t\\v"}, "\a\b\x1b\f\n\r\t\v"},
                    printf_case{{"100%%"}, "100%"}));

// A number that is too large stops at the limit of 64 bits, and text after the leading digits is
// ignored without a message, so "12abc" gives 12. A leading quote yields the code of the next
// character, as "'A" gives 65. The zero flag does not apply to infinity or text, which are padded
// with spaces.
INSTANTIATE_TEST_SUITE_P(
    Conversions, PrintfTest,
    testing::Values(
        printf_case{{"%d %x %o\n", "0x10", "255", "8"}, "16 ff 10\n"},
        printf_case{{"%d\n", "'A"}, "65\n"}, printf_case{{"%d\n", "\"A"}, "65\n"},
        printf_case{{"%d\n", "'"}, "0\n"}, printf_case{{"%d\n", "abc"}, "0\n"},
        printf_case{{"%d\n", "12abc"}, "12\n"}, printf_case{{"%d", "010"}, "8"},
        printf_case{{"%d", "99999999999999999999"}, "9223372036854775807"},
        printf_case{{"%d", "-9223372036854775808"}, "-9223372036854775808"},
        printf_case{{"%i %u %X %#x %#X %#o %#o", "42", "-1", "255", "255", "0", "8", "0"},
                    "42 18446744073709551615 FF 0xff 0 010 0"},
        printf_case{
            {"%+d|% d|%05d|%-5d|%.3d|%5.3d|%.0d|%#.0o", "5", "5", "-42", "7", "7", "7", "0", "0"},
            "+5| 5|-0042|7    |007|  007||0"},
        printf_case{{"%+u|%05.2x|%-05d|", "5", "10", "3"}, "5|   0a|3    |"},
        printf_case{{"%5.2f|%-4s|\n", "3.14159", "ab"}, " 3.14|ab  |\n"},
        printf_case{{"%010.3f|%-8.2f|%+f|% .1f", "-3.14159", "2.5", "1", "2"},
                    "-00003.142|2.50    |+1.000000| 2.0"},
        printf_case{{"%08f|%-6f|", "inf", "nan"}, "     inf|nan   |"},
        printf_case{{"%e %E %g %G %#g", "12345.678", "0.000123", "0.0001", "1e20", "1"},
                    "1.234568e+04 1.230000E-04 0.0001 1E+20 1.00000"},
        printf_case{{"%s|%5s|%-5s|%.1s|%05s", "abc", "abc", "abc", "abc", "ab"},
                    "abc|  abc|abc  |a|   ab"},
        printf_case{{"%c%c%5c|", "hello", "", "x"}, "h\0x|"s},
        // Missing arguments: empty text, zero, a NUL byte.
        printf_case{{"%s|%d|%f|%c|%b|%x"}, "|0|0.000000|\0||0"s},
        // Up to 27 characters of flags, width and precision; the next one
        // is the conversion, whatever it is.
        printf_case{{"%" + std::string(26, '0') + "5d", "7"}, "00007"},
        printf_case{{"%" + std::string(27, '0') + "0d", "7"},
                    "",
                    1,
                    "kavrin-sh: printf: %0: invalid format\n"},
        printf_case{{"%.99999999999999999999s|", "abc"}, "abc|"},
        // Runs out of the usual order are read leniently.
        printf_case{{"%1.2.3d|%3-d|", "5", "7"}, "005|7  |"}, printf_case{{"abc%"}, "abc"}));

// Text before a bad conversion is still written and nothing after it is, so "a%qb%s" leaves just
// "a" with status 1. A missing format is a usage error with status 2.
INSTANTIATE_TEST_SUITE_P(
    Errors, PrintfTest,
    testing::Values(printf_case{{}, "", 2, "kavrin-sh: printf: usage: printf format [arguments]\n"},
                    printf_case{{"%q", "x"}, "", 1, bad_q},
                    printf_case{{"a%qb%s", "x", "y"}, "a", 1, bad_q},
                    printf_case{{"%ld", "1"}, "", 1, "kavrin-sh: printf: %l: invalid format\n"},
                    printf_case{{"%5%"}, "", 1, "kavrin-sh: printf: %%: invalid format\n"}));

std::string c_format(const char *fmt, double value) {
    // With a null buffer of size zero, snprintf only reports the length. The string then gets one
    // byte more for the terminating NUL, which the last resize drops again.
    int n = snprintf(nullptr, 0, fmt, value);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    snprintf(s.data(), s.size(), fmt, value);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Precisions beyond what a double's exact expansion needs add only zeros;
// the result must match the C library's own formatting at that precision.
TEST(Printf, LargeFloatPrecisionsAreExact) {
    // Each value must be the same number as the text in arg, because the builtin parses the text
    // while c_format gets the double. The rows with "#" keep the trailing zeros that plain "%g"
    // removes.
    struct {
        const char *fmt;
        const char *arg;
        double value;
    } cases[] = {
        {"%.1500f", "0.1", 0.1},     {"%.1500f", "5e-324", 5e-324}, {"%.1500e", "1.5", 1.5},
        {"%#.1500g", "0.1", 0.1},    {"%.1500g", "0.1", 0.1},       {"%#.1500G", "1e-300", 1e-300},
        {"%1600.1200f", "-2", -2.0}, {"%-1600.1200E", "3", 3.0},    {"%01600.1200f", "-2", -2.0},
    };
    for (const auto &c : cases) {
        builtin_run r = call(builtin_printf, {"printf", c.fmt, c.arg});
        EXPECT_EQ(r.status, 0) << c.fmt;
        EXPECT_EQ(r.out, c_format(c.fmt, c.value)) << c.fmt << " " << c.arg;
    }
}

// A width beyond the range of int is padded in full. The output goes to a
// pipe whose reader counts it, so no file of that size is made.
TEST(Printf, WidthBeyondIntRange) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uint64_t count = 0;
    std::string tail;
    // The reader needs its own thread, since a pipe holds little and the builtin would block once
    // it was full. Only the last three bytes are kept, to check how the output ends.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            count += static_cast<uint64_t>(n);
            tail.append(buf, static_cast<size_t>(n));
            if (tail.size() > 3)
                tail.erase(0, tail.size() - 3);
        }
    });
    int saved = dup(1);
    // Anything still buffered must go to the old standard output, or it would be counted too.
    fflush(stdout);
    dup2(fds[1], 1);
    // Descriptor 1 is now the only write end. Restoring it later closes the pipe, which is how the
    // reader sees the end; an extra open copy would make join() wait for ever.
    close(fds[1]);
    char *argv[] = {const_cast<char *>("printf"), const_cast<char *>("%2147483650s|"),
                    const_cast<char *>("x"), nullptr};
    int status = builtin_printf(3, argv);
    // Must come before descriptor 1 is restored, otherwise the last buffered bytes would miss the
    // pipe.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(status, 0);
    // The field is 2147483650 wide, three more than the largest 32-bit int, and the "|" adds one
    // byte.
    EXPECT_EQ(count, 2147483651u);
    EXPECT_EQ(tail, " x|");
}

// Padding that would take for ever stops when the user interrupts.
TEST(Printf, HugeWidthStopsWhenInterrupted) {
    stub::set_interrupted(1);
    builtin_run r = call(builtin_printf, {"printf", "%999999999999999999999999999d", "1"});
    // Reset before the checks, because the flag is shared by the whole process and would interrupt
    // later tests.
    stub::set_interrupted(0);
    EXPECT_EQ(r.status, 130);
    EXPECT_FALSE(r.out.empty());
    // Some padding came out but the "1" did not, so the output stopped within the field.
    EXPECT_EQ(r.out.find_first_not_of(' '), std::string::npos);
}

TEST(Printf, FailedOutputGivesStatusOne) {
    call_options opts;
    opts.out_path = "/dev/full";
    EXPECT_EQ(call(builtin_printf, {"printf", "hello\n"}, opts).status, 1);
    // The padding has to stop at the first failed write here, since the interrupted flag is not
    // set and the full width is about 100 gigabytes.
    EXPECT_EQ(call(builtin_printf, {"printf", "%99999999999d", "1"}, opts).status, 1);
    EXPECT_EQ(call(builtin_printf, {"printf", "%s", std::string(100000, 'x')}, opts).status, 1);
    EXPECT_EQ(call(builtin_printf, {"printf", "%b", std::string(100000, 'x')}, opts).status, 1);
    // The same stream works again afterwards, so an earlier failure must not stick to it.
    EXPECT_EQ(call(builtin_printf, {"printf", "ok"}).status, 0);
}

} // namespace
