// A stand-in for the shell core, so that the builtins can be tested alone:
// a small variable store, the error printer and the interrupted flag.
#pragma once

#include <optional>
#include <string>

namespace stub {

void clear_vars();
void unset_var(const std::string &name);
// The export flag of a variable, or nothing when it is unset.
std::optional<bool> exported(const std::string &name);
void set_interrupted(int value);

} // namespace stub
