#include "core_stub.h"

#include "builtins_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Values live in blocks of their own that a new value frees, as in the
// shell's store, so that a handler holding on to an old value is caught.
struct stub_var {
    std::unique_ptr<char[]> value;
    bool exported = false;
};

// Built on first use rather than at start-up.
std::map<std::string, stub_var> &vars() {
    static std::map<std::string, stub_var> store;
    return store;
}

int interrupted_flag = 0;

} // namespace

void shell_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("kavrin-sh: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

const char *get_var(const char *name) {
    auto it = vars().find(name);
    return it == vars().end() ? nullptr : it->second.value.get();
}

void set_var(const char *name, const char *value, int export_flag) {
    stub_var &v = vars()[name];
    if (value || !v.value) {
        std::string_view text = value ? value : "";
        auto copy = std::make_unique<char[]>(text.size() + 1);
        memcpy(copy.get(), text.data(), text.size());
        v.value = std::move(copy);
    }
    if (export_flag >= 0)
        v.exported = export_flag != 0;
}

int shell_interrupted() {
    return interrupted_flag;
}

// The tests change standard input between calls behind the builtins'
// back, so every call sees a new input.
unsigned stdin_source() {
    static unsigned n;
    return ++n;
}

namespace stub {

void clear_vars() {
    vars().clear();
}
void unset_var(const std::string &name) {
    vars().erase(name);
}

std::optional<bool> exported(const std::string &name) {
    auto it = vars().find(name);
    if (it == vars().end())
        return std::nullopt;
    return it->second.exported;
}

void set_interrupted(int value) {
    interrupted_flag = value;
}

} // namespace stub
