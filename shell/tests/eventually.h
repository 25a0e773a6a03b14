// Waiting on a condition instead of for a fixed time.
#pragma once

#include <unistd.h>

namespace {

// Polls CHECK every 10 ms until it holds, for at most about ten seconds;
// the answer of the last check.
template <typename F>
bool eventually(F check) {
    for (int i = 0; i < 1000; i++) {
        if (check())
            return true;
        usleep(10 * 1000);
    }
    return check();
}

} // namespace
