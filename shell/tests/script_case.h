// A table of scripts, each run as a -c string and as a script file, that
// must give the same output, diagnostics and status both ways.
#pragma once

#include "sh_path.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct script_case {
    const char *name;
    std::string script;
    std::string out;
    std::string err = "";
    int status = 0;
};

void PrintTo(const script_case &c, std::ostream *os) {
    *os << c.name;
}

class Script : public testing::TestWithParam<script_case> {};

// Each case runs as a -c string and as a script file and must give the same
// output, diagnostics and status both ways.
TEST_P(Script, Runs) {
    const script_case &c = GetParam();
    ts::TempDir dir, script_dir;
    std::string file = script_dir.file("script.sh");
    ASSERT_TRUE(ts::write_file(file, c.script));
    for (bool by_file : {false, true}) {
        SCOPED_TRACE(by_file ? "script file" : "-c");
        ts::RunOptions opts;
        opts.cwd = dir.path();
        opts.args = by_file ? std::vector<std::string>{sh_path(), file}
                            : std::vector<std::string>{sh_path(), "-c", c.script};
        ts::RunResult r = ts::run(opts);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.timed_out);
    }
}

std::string case_name(const testing::TestParamInfo<script_case> &info) {
    return info.param.name;
}

#define SCRIPT_CASES(group, ...)                                                                   \
    INSTANTIATE_TEST_SUITE_P(group, Script, testing::Values(__VA_ARGS__), case_name)

} // namespace
