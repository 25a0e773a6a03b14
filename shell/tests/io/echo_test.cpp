/*
 * Feeds argument lists to builtin_echo through call() and compares the captured status, output and
 * error text with what each table row expects. One parameterized test walks the table, and PrintTo
 * labels a failing row by its arguments. Write failures need another output target, so they have a
 * test of their own. The stop flag of print_escaped is checked through a small handler run in
 * place of a builtin.
 */
#include "builtins_io.h"
#include "capture.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace {

struct echo_case {
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const echo_case &c, std::ostream *os) {
    *os << printable_args(c.args);
}

class EchoTest : public testing::TestWithParam<echo_case> {};

TEST_P(EchoTest, Output) {
    const echo_case &c = GetParam();
    // The rows leave out the command name, which the handler expects as argv[0].
    std::vector<std::string> args{"echo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    builtin_run r = call(builtin_echo, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}

// Expected texts that hold a NUL byte need the s suffix, since a plain literal would end at the
// NUL. As an example of the digit limits, "\1234" is octal 123, which is "S", followed by a plain
// "4".
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoTest,
    testing::Values(echo_case{{}, "\n"}, echo_case{{"a", "b"}, "a b\n"},
                    echo_case{{"", "x", ""}, " x \n"}, echo_case{{"-n", "a"}, "a"},
                    echo_case{{"-n", "-e", "a\\tb"}, "a\tb"}, echo_case{{"-eE", "\\t"}, "\\t\n"},
                    echo_case{{"-Ee", "\\t"}, "\t\n"}, echo_case{{"-q"}, "-q\n"},
                    echo_case{{"-", "--"}, "- --\n"}, echo_case{{"-nn", "-n-", "x"}, "-n- x"},
                    echo_case{{"a", "-n"}, "a -n\n"}, echo_case{{"-e", "a\\cb", "c"}, "a"},
                    echo_case{{"-n", "-e", "a\\c"}, "a"}, echo_case{{"a\\tb"}, "a\\tb\n"},
                    echo_case{{"-e", "\\x41\\0102\\101\\xZ"}, "ABA\0Z\n"s},
                    echo_case{{"-e", "\\a\\b\\e\\f\\n\\r\\t\\v\\\\"}, "\a\b\x1b\f\n\r\t\v\\\n"},
                    // Octal: "\0" takes three more digits, "\1".."\7" two more, values
                    // wrap to eight bits.
                    echo_case{{"-e", "\\0"}, "\0\n"s}, echo_case{{"-e", "\\0377"}, "\xff\n"},
                    echo_case{{"-e", "\\0400"}, "\0\n"s}, echo_case{{"-e", "\\777"}, "\xff\n"},
                    echo_case{{"-e", "\\1234"}, "S4\n"}, echo_case{{"-e", "\\08"}, "\08\n"s},
                    echo_case{{"-e", "\\01010"}, "A0\n"}, echo_case{{"-e", "\\x4a1"}, "J1\n"},
                    echo_case{{"-e", "\\xfF"}, "\xff\n"}, echo_case{{"-e", "\\xg"}, "\0g\n"s},
                    echo_case{{"-e", "\\x"}, "\0\n"s}, echo_case{{"-e", "\\q\\"}, "\\q\\\n"},
                    echo_case{{"-e", "a\\", "b"}, "a\\ b\n"}));

TEST(Echo, FailedFlushGivesStatusOne) {
    call_options opts;
    opts.out_path = "/dev/full";
    builtin_run r = call(builtin_echo, {"echo", "hello"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Text larger than the stream's buffer fails while it is written, and
    // then there is nothing left for the flush to fail on.
    EXPECT_EQ(call(builtin_echo, {"echo", "-n", std::string(100000, 'x')}, opts).status, 1);
    // A failure is not carried over to the next command.
    EXPECT_EQ(call(builtin_echo, {"echo", "ok"}).status, 0);
}

// print_escaped reports "\c" through its stop flag and leaves the flag
// alone otherwise.
TEST(PrintEscaped, StopFlag) {
    // Static, because only a lambda without captures converts to the plain function pointer that
    // call() takes.
    static bool stop_seen;
    static bool kept_false;
    auto handler = [](int, char **argv) {
        stop_seen = false;
        print_escaped(argv[1], stop_seen);
        kept_false = false;
        print_escaped("\\n", kept_false);
        return 0;
    };
    // Output ends at "\c", so "de" is dropped. The newline comes from the second print_escaped
    // call, which gives "ab\n" in all.
    builtin_run r = call(handler, {"x", "ab\\cde"});
    EXPECT_EQ(r.out, "ab\n");
    EXPECT_TRUE(stop_seen);
    EXPECT_FALSE(kept_false);
}

} // namespace
