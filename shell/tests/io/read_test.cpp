#include "builtins_io.h"
#include "capture.h"
#include "core_stub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::string var(const char *name) {
    const char *v = get_var(name);
    return v ? v : "<unset>";
}

struct read_case {
    const char *ifs; // nullptr: IFS unset
    std::vector<std::string> args;
    std::string input;
    int status;
    std::vector<std::pair<std::string, std::string>> vars;
};

void PrintTo(const read_case &c, std::ostream *os) {
    *os << "IFS=" << (c.ifs ? printable(c.ifs) : "unset") << " " << printable_args(c.args) << " < "
        << printable(c.input);
}

class ReadTest : public testing::TestWithParam<read_case> {};

TEST_P(ReadTest, Assigns) {
    const read_case &c = GetParam();
    std::vector<std::string> args{"read"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // From a pipe and from a regular file, which are read differently.
    for (bool from_file : {false, true}) {
        stub::clear_vars();
        if (c.ifs)
            set_var("IFS", c.ifs, 0);
        call_options opts;
        opts.input = c.input;
        opts.input_file = from_file;
        builtin_run r = call(builtin_read, args, opts);
        EXPECT_EQ(r.status, c.status) << "from file " << from_file;
        EXPECT_EQ(r.err, "");
        for (const auto &[name, value] : c.vars)
            EXPECT_EQ(var(name.c_str()), value) << name << ", from file " << from_file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Split, ReadTest,
    testing::Values(
        read_case{
            nullptr, {"a", "b"}, "  one  two  three  \n", 0, {{"a", "one"}, {"b", "two  three"}}},
        read_case{":", {"a", "b", "c"}, "x::y\n", 0, {{"a", "x"}, {"b", ""}, {"c", "y"}}},
        read_case{":", {"a", "b"}, "x: y :\n", 0, {{"a", "x"}, {"b", " y "}}},
        read_case{" \t\n", {"a", "b"}, "\tone\ttwo\t\n", 0, {{"a", "one"}, {"b", "two"}}},
        read_case{"", {"a", "b"}, "  x y  \n", 0, {{"a", "  x y  "}, {"b", ""}}},
        read_case{nullptr, {"a", "b", "c"}, "one\n", 0, {{"a", "one"}, {"b", ""}, {"c", ""}}},
        read_case{nullptr, {"a", "b"}, "1 2 3 4\n", 0, {{"a", "1"}, {"b", "2 3 4"}}},
        read_case{nullptr, {"x"}, "   \n", 0, {{"x", ""}}},
        // Each field ends at one separator of either kind; only white
        // space is skipped before the next field.
        read_case{" ,", {"a", "b", "c"}, "a, b ,c\n", 0, {{"a", "a"}, {"b", "b"}, {"c", "c"}}},
        read_case{nullptr, {}, "  a b  \n", 0, {{"REPLY", "  a b  "}}},
        // The separators stay those from before, also when IFS is a name.
        read_case{":", {"IFS", "b", "c"}, "x:y:z\n", 0, {{"IFS", "x"}, {"b", "y"}, {"c", "z"}}},
        read_case{nullptr, {"--", "x"}, "v\n", 0, {{"x", "v"}}}));

INSTANTIATE_TEST_SUITE_P(
    Backslashes, ReadTest,
    testing::Values(read_case{nullptr, {"-r", "x"}, "a\\b\n", 0, {{"x", "a\\b"}}},
                    read_case{nullptr, {"x"}, "a\\b\n", 0, {{"x", "ab"}}},
                    read_case{nullptr, {"x"}, "ab\\\ncd\n", 0, {{"x", "abcd"}}},
                    read_case{nullptr, {"-r", "x"}, "ab\\\ncd\n", 0, {{"x", "ab\\"}}},
                    read_case{nullptr, {"x"}, "a\\\\b\n", 0, {{"x", "a\\b"}}},
                    // Escaped separators still split.
                    read_case{nullptr, {"a", "b"}, "x\\ y\n", 0, {{"a", "x"}, {"b", "y"}}},
                    read_case{nullptr, {"x"}, "ab\\", 1, {{"x", "ab"}}}));

INSTANTIATE_TEST_SUITE_P(EndOfInput, ReadTest,
                         testing::Values(read_case{nullptr, {"x"}, "abc", 1, {{"x", "abc"}}},
                                         read_case{
                                             nullptr, {"x", "y"}, "", 1, {{"x", ""}, {"y", ""}}},
                                         read_case{nullptr, {}, "", 1, {{"REPLY", ""}}}));

TEST(Read, InvalidOptions) {
    for (const char *opt : {"-x", "-", "-rp", "-p"}) {
        stub::clear_vars();
        builtin_run r = call_with_input(builtin_read, {"read", opt}, "line\n");
        EXPECT_EQ(r.status, 2) << opt;
        EXPECT_EQ(r.err, "kavrin-sh: read: " + std::string(opt) + ": invalid option\n");
        EXPECT_EQ(r.rest, "line\n") << "nothing is read after a bad option";
        EXPECT_EQ(get_var("REPLY"), nullptr);
    }
}

TEST(Read, PromptGoesToStandardError) {
    stub::clear_vars();
    builtin_run r = call_with_input(builtin_read, {"read", "-p", "name? ", "-r", "x"}, "a\\b\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "name? ");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(var("x"), "a\\b");
}

// Each read takes exactly one line, so the next command finds the rest.
TEST(Read, LeavesTheRestOfAPipe) {
    stub::clear_vars();
    builtin_run r = call_with_input(builtin_read, {"read", "x"}, "first\nsecond\nthird");
    EXPECT_EQ(var("x"), "first");
    EXPECT_EQ(r.rest, "second\nthird");
    r = call_with_input(builtin_read, {"read", "x"}, "a\\\nb\nc\n");
    EXPECT_EQ(var("x"), "ab");
    EXPECT_EQ(r.rest, "c\n");
}

// A regular file is read in blocks; the offset must still end right after
// the line, also when the line is longer than a block.
TEST(Read, LeavesTheRestOfAFile) {
    stub::clear_vars();
    std::string long_line(2000, 'x');
    std::string input = "first\n" + long_line + "\\\n" + long_line + "\nlast\n";
    call_options opts;
    opts.input = input;
    opts.input_file = true;
    builtin_run r = call(builtin_read, {"read", "x"}, opts);
    EXPECT_EQ(var("x"), "first");
    EXPECT_EQ(r.rest, input.substr(6));
    opts.input = input.substr(6);
    r = call(builtin_read, {"read", "x"}, opts);
    EXPECT_EQ(var("x"), long_line + long_line);
    EXPECT_EQ(r.rest, "last\n");
}

TEST(Read, KeepsExportFlags) {
    stub::clear_vars();
    set_var("x", "old", 1);
    set_var("y", "old", 0);
    call_with_input(builtin_read, {"read", "x", "y"}, "1 2\n");
    EXPECT_EQ(var("x"), "1");
    EXPECT_EQ(stub::exported("x"), true);
    EXPECT_EQ(stub::exported("y"), false);
}

TEST(Read, FlushesStandardOutputFirst) {
    auto handler = [](int argc, char **argv) {
        // Left in the buffer on purpose: read must write it out before it
        // waits for input.
        fputs("pending", stdout);
        return builtin_read(argc, argv);
    };
    builtin_run r = call_with_input(handler, {"read", "x"}, "v\n");
    EXPECT_EQ(r.out, "pending");
}

void ignore_signal(int) {}

// Signals land on a read blocked on an empty pipe until it returns; the
// outcome does not depend on when they land. The no-op handler stays
// installed afterwards, so that a signal still on its way does no harm.
struct signal_storm {
    std::atomic<bool> done{false};
    pthread_t target = pthread_self();
    std::thread sender;

    explicit signal_storm(std::function<void()> after_some = {}) {
        struct sigaction sa {};
        sa.sa_handler = ignore_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: read fails with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        sender = std::thread([this, after_some] {
            for (int i = 0; !done; ++i) {
                pthread_kill(target, SIGUSR1);
                if (i == 20 && after_some)
                    after_some();
                usleep(2000);
            }
        });
    }
    ~signal_storm() {
        done = true;
        sender.join();
    }
};

int run_read_on(int fd, const char *name) {
    int saved = dup(0);
    dup2(fd, 0);
    char *argv[] = {const_cast<char *>("read"), const_cast<char *>(name), nullptr};
    int status = builtin_read(2, argv);
    dup2(saved, 0);
    close(saved);
    return status;
}

TEST(Read, InterruptedByTheUser) {
    stub::clear_vars();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    stub::set_interrupted(1);
    int status;
    {
        signal_storm storm;
        status = run_read_on(fds[0], "x");
        storm.done = true;
    }
    stub::set_interrupted(0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(status, 130);
    EXPECT_EQ(get_var("x"), nullptr) << "nothing is assigned";
}

TEST(Read, OtherSignalsAreRetried) {
    stub::clear_vars();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int status;
    {
        signal_storm storm([&] { (void)!write(fds[1], "ok\n", 3); });
        status = run_read_on(fds[0], "x");
        storm.done = true;
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(var("x"), "ok");
}

} // namespace
