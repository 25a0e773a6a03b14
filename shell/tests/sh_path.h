// Where the shell under test is.
#pragma once

#include <testsupport.h>

#include <string>

namespace {

inline std::string sh_path() {
    return ts::program("kavrin-sh");
}

} // namespace
