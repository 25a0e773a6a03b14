// The pulse side of the mixer: running pactl, reading its output, and the
// choice between the two back ends.

#include "mixer_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

int clamp_volume(long long v) {
    return v < 0 ? 0 : v > 100 ? 100 : static_cast<int>(v);
}

static bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Walks back from the first '%' to the start of its digits, then reads them forward: "49152 / 75%
// / -7.50 dB" gives 75. With several channels the first one speaks for the whole sink.
int percent_before(std::string_view text) {
    size_t pct = text.find('%');
    if (pct == std::string_view::npos)
        return 0;
    size_t start = pct;
    while (start > 0 && is_digit(text[start - 1]))
        --start;
    long long v = 0;
    for (size_t i = start; i < pct; ++i) {
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so V is at most INT_MAX before the next step and the product
        // cannot overflow a long long.
        if (v > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

bool info_value(std::string_view text, std::string_view key, std::span<char> dst) {
    copy_cut(dst, {});
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key))
            continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        copy_cut(dst, line);
        return true;
    }
    return false;
}

int parse_short_list(std::string_view text, std::string_view current, kv_mixer_device *out,
                     int max) {
    int n = 0;
    for (size_t pos = 0; pos < text.size() && n < max;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        std::string_view name = line.substr(tab + 1);
        // The name is the second field; when no further tab follows, find returns npos and the
        // rest of the line is taken.
        name = name.substr(0, name.find('\t'));
        // Monitors are the sinks' loopback sources, not devices a user picks.
        if (name.find(".monitor") != std::string_view::npos)
            continue;
        kv_mixer_device &d = out[n++];
        // The comparison uses the name as cut to fit D, so an overlong name matches only if
        // CURRENT was cut to the same length.
        std::string_view cut = copy_cut(d.name, name);
        d.current = cut == current;
    }
    return n;
}

bool pulse_name_ok(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '.' || c == ':' || c == '_'))
            return false;
    return true;
}

// The exit status is known only after pclose, so the output is gathered in a buffer of its own and
// moved to OUT on success. pulse_get relies on OUT being empty after a failed mute query: it then
// finds no "yes" and reports unmuted.
bool pactl_query(const char *command, std::string *out) {
    out->clear();
    FILE *p = popen(command, "re");
    if (!p)
        return false;
    std::string buf(4096, '\0');
    size_t got = 0;
    for (;;) {
        if (got == buf.size())
            buf.resize(buf.size() * 2);
        size_t r = fread(buf.data() + got, 1, buf.size() - got, p);
        got += r;
        if (r == 0)
            break;
    }
    int status = pclose(p);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    buf.resize(got);
    *out = std::move(buf);
    return true;
}

bool pactl_run(const char *command) {
    int status = system(command);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// -1 not decided yet, 0 kernel, 1 pulse.
int pulse_state = -1;
long pulse_checked = 0;

long monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

long (*clock_now)() = monotonic_seconds;

// A decision for the kernel is looked at again after this many seconds, so
// that a panel started before the sound server finds it soon after.
constexpr long recheck_seconds = 2;

} // namespace

void backend_drop_to_kernel() {
    pulse_state = 0;
}

void backend_reset(long (*now)()) {
    pulse_state = -1;
    pulse_checked = 0;
    clock_now = now ? now : monotonic_seconds;
}

// A yes is kept until backend_drop_to_kernel or backend_reset, a no only for recheck_seconds:
// after a failed probe at second 10, calls at 11 and 12 return 0 at once and a call at 13 probes
// again.
int use_pulse() {
    if (pulse_state == 1)
        return 1;
    long now = clock_now();
    if (pulse_state == 0 && now - pulse_checked <= recheck_seconds)
        return 0;
    // Both are set before the probe, so that each early return below leaves a dated kernel
    // decision behind.
    pulse_checked = now;
    pulse_state = 0;
    // Only the variable's presence counts; an empty value also forces the kernel devices.
    if (getenv("KAVRIN_MIXER_KERNEL"))
        return 0;
    if (access("/usr/bin/pactl", X_OK) != 0 && access("/usr/local/bin/pactl", X_OK) != 0)
        return 0;
    std::string out;
    if (!pactl_query("LC_ALL=C pactl info 2>/dev/null", &out))
        return 0;
    // A server that answers without naming a default sink is not used, since the volume and mute
    // commands address @DEFAULT_SINK@.
    if (out.find("Default Sink:") == std::string::npos)
        return 0;
    pulse_state = 1;
    return 1;
}
