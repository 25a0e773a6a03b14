// The pattern matcher must agree with fnmatch without flags on every
// pattern it handles itself.
#include "expand.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

namespace {

TEST(PatternMatch, AgreesWithFnmatch) {
    const char *patterns[] = {"",     "*",     "?",       "a*",  "*a",  "a*b*c", "*.*",
                              "\\*",  "a\\?b", "**a**",   "?*?", "a?c", "\\\\",  "x\\",
                              "[ab]", "*[.]*", "a*a*a*b", ".*",  "/*",  "*/",    "\\a"};
    const char *texts[] = {"",    "a",     "ab",   "abc",   "a.b.c", "*",    "a?b",
                           "aab", "axb",   "\\",   "x\\",   "b",     ".hid", "/x",
                           "x/",  "aaaab", "aaaa", "a*b*c", "acbc",  "?"};
    for (const char *p : patterns)
        for (const char *t : texts)
            EXPECT_EQ(pattern_match(p, t), fnmatch(p, t, 0) == 0) << p << " ~ " << t;
}

} // namespace
