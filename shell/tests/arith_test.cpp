// The arithmetic evaluator: the operator table, precedence, assignments and
// the error codes.
#include "arith.h"
#include "shell.h"
#include "vars.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// Runs arith_eval on a table of expressions and checks both the value and the error code, then
// follows assignments through shell variables, and last feeds it extreme nesting. Each table case
// sets x, s and t anew, so an expression that assigns, such as "x = 1 ? 2 : 3", cannot disturb
// another. A failing table case must also return 0.
struct arith_case {
    const char *expr;
    long value;
    int error;
};

// GoogleTest finds this overload by argument-dependent lookup and names a case by its expression;
// without it, a failure would show the struct's raw bytes.
void PrintTo(const arith_case &c, std::ostream *os) {
    *os << c.expr;
}

class Arith : public testing::TestWithParam<arith_case> {};

TEST_P(Arith, Evaluates) {
    const arith_case &c = GetParam();
    set_var("x", "5", -1);
    set_var("s", "12abc", -1);
    set_var("t", "abc", -1);
    // Starts at -1 so that a case expecting 0 fails unless arith_eval stores the code itself.
    int err = -1;
    long v = arith_eval(c.expr, &err);
    EXPECT_EQ(err, c.error) << c.expr;
    EXPECT_EQ(v, c.value) << c.expr;
}

// Shift counts wrap at 64, so 1<<65 shifts by 1 and gives 2. Sums wrap, while a literal that is
// too large stops at LONG_MAX. A variable counts by its leading digits: s is 12, t is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Arith,
    testing::Values(
        arith_case{"1+2*3", 7, 0}, arith_case{"2-3-4", -5, 0}, arith_case{"1<2==1", 1, 0},
        arith_case{"(1+2)*3", 9, 0}, arith_case{"7/2", 3, 0}, arith_case{"-7%3", -1, 0},
        arith_case{"7/0", 0, arith_div_zero}, arith_case{"x%=0", 0, arith_div_zero},
        arith_case{"1?2:3", 2, 0}, arith_case{"0?2:3", 3, 0}, arith_case{"0x10", 16, 0},
        arith_case{"010", 8, 0}, arith_case{"s+1", 13, 0}, arith_case{"t+1", 1, 0},
        arith_case{"nosuch", 0, 0}, arith_case{"1 2", 0, arith_syntax},
        arith_case{"(1+2", 0, arith_syntax}, arith_case{"1?2", 0, arith_syntax},
        arith_case{"", 0, arith_syntax}, arith_case{"1+", 0, arith_syntax}, arith_case{"--x", 5, 0},
        arith_case{"-x", -5, 0}, arith_case{"!0", 1, 0}, arith_case{"!x", 0, 0},
        arith_case{"~0", -1, 0}, arith_case{"1<<3", 8, 0}, arith_case{"1<<64", 1, 0},
        arith_case{"1<<65", 2, 0}, arith_case{"-16>>2", -4, 0}, arith_case{"6&3", 2, 0},
        arith_case{"6|3", 7, 0}, arith_case{"6^3", 5, 0}, arith_case{"1||0", 1, 0},
        arith_case{"0&&1", 0, 0}, arith_case{"2>=2", 1, 0}, arith_case{"2!=2", 0, 0},
        arith_case{"3>2", 1, 0}, arith_case{"3<=2", 0, 0}, arith_case{"1+2<<1", 6, 0},
        arith_case{"1|2^3&4", 3, 0}, arith_case{"-9223372036854775807-1", LONG_MIN, 0},
        arith_case{"(-9223372036854775807-1)/-1", LONG_MIN, 0},
        arith_case{"(-9223372036854775807-1)%-1", 0, 0},
        arith_case{"9223372036854775807+1", LONG_MIN, 0},
        arith_case{"99999999999999999999999", LONG_MAX, 0}, arith_case{"  3 * ( 2 ) ", 6, 0},
        arith_case{"x = 1 ? 2 : 3", 2, 0}, arith_case{"1 + * 2", 0, arith_syntax}));

// The steps depend on each other: x goes 5, 6, 5, 8, 16, 15, 7, 3, with 15/2 cut to 7.
TEST(Arith, AssignmentsAndIncrements) {
    int err;
    set_var("x", "5", -1);
    EXPECT_EQ(arith_eval("x++", &err), 5);
    EXPECT_STREQ(get_var("x"), "6");
    EXPECT_EQ(arith_eval("x--", &err), 6);
    EXPECT_STREQ(get_var("x"), "5");
    EXPECT_EQ(arith_eval("x+=3", &err), 8);
    EXPECT_EQ(arith_eval("x*=2", &err), 16);
    EXPECT_EQ(arith_eval("x-=1", &err), 15);
    EXPECT_EQ(arith_eval("x/=2", &err), 7);
    EXPECT_EQ(arith_eval("x%=4", &err), 3);
    // Comparison binds tighter than assignment, so y receives the result of 3 == 3.
    EXPECT_EQ(arith_eval("y = x == 3", &err), 1);
    EXPECT_STREQ(get_var("y"), "1");
    // Both branches of a conditional are evaluated.
    EXPECT_EQ(arith_eval("1 ? (a = 1) : (b = 2)", &err), 1);
    EXPECT_STREQ(get_var("b"), "2");
    // Variables outlive the test within the process, so they are removed here.
    unset_var("x");
    unset_var("y");
    unset_var("a");
    unset_var("b");
}

// Nesting this deep must come back as a syntax error instead of using up the stack.
TEST(Arith, NestingLimit) {
    std::string deep(100000, '(');
    deep += "1";
    deep += std::string(100000, ')');
    int err;
    EXPECT_EQ(arith_eval(deep.c_str(), &err), 0);
    EXPECT_EQ(err, arith_syntax);
    std::string nots(100000, '!');
    arith_eval((nots + "1").c_str(), &err);
    EXPECT_EQ(err, arith_syntax);
    // Minus signs do not count as nesting here; an even number of them cancels out and leaves 1.
    std::string minus(100000, '-');
    EXPECT_EQ(arith_eval((minus + "1").c_str(), &err), 1);
    EXPECT_EQ(err, 0);
}

} // namespace
