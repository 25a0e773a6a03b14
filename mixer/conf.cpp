// The saved settings, sound.conf: what the user last chose, applied again
// by the desktop panel after log-in.

#include "mixer_internal.h"

#include "../common/unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char sound_conf_header[] =
    "# kavrin-mixer: 由「聲音」設定寫入，開機後由面板套用（docs/SOUND.md）\n";

int signed_prefix(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        if (v <= INT_MAX)
            v = v * 10 + (s[i] - '0');
    if (v > INT_MAX)
        v = INT_MAX;
    return static_cast<int>(negative ? -v : v);
}

namespace {

// A decimal number with an optional sign, saturating at the int range.
// False when the text does not begin with one.
bool leading_number(std::string_view s, int *out) {
    size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
        return false;
    *out = signed_prefix(s);
    return true;
}

bool make_parents(const char *path) {
    char dir[conf_path_size];
    copy_cut(dir, path);
    for (char *p = dir + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return false;
        *p = '/';
    }
    return true;
}

} // namespace

void conf_parse(std::string_view text, saved_settings *out) {
    *out = {};
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        // A longer line is cut, never split: its tail is not a line of its own.
        std::string_view line = text.substr(pos, std::min(end - pos, conf_line_max));
        pos = end + 1;
        int v;
        if (line.starts_with("volume=")) {
            // A value that is not a number leaves the volume as not saved,
            // rather than restoring silence at the next log-in.
            if (leading_number(line.substr(7), &v))
                out->volume = v;
        } else if (line.starts_with("mute=")) {
            if (leading_number(line.substr(5), &v))
                out->mute = v;
        } else if (line.starts_with("input=")) {
            copy_cut(out->input, line.substr(6));
        }
    }
}

std::string conf_format(const saved_settings &s) {
    char values[64];
    // No volume line when none is saved: a volume written in its place would
    // be read back as chosen, and the next log-in (or unmuting a mixer
    // without a mute control) would turn the sound up to it.
    if (s.volume >= 0)
        snprintf(values, sizeof values, "volume=%d\nmute=%d\n", s.volume, s.mute > 0 ? 1 : 0);
    else
        snprintf(values, sizeof values, "mute=%d\n", s.mute > 0 ? 1 : 0);
    std::string text = sound_conf_header;
    text += values;
    if (s.input[0]) {
        text += "input=";
        text += s.input;
        text += '\n';
    }
    return text;
}

bool conf_path(std::span<char> out) {
    const char *xdg = getenv("XDG_CONFIG_HOME");
    int n;
    if (xdg && *xdg) {
        n = snprintf(out.data(), out.size(), "%s/kavrin/sound.conf", xdg);
    } else {
        const char *home = getenv("HOME");
        if (!home || !*home)
            home = "/root";
        n = snprintf(out.data(), out.size(), "%s/.config/kavrin/sound.conf", home);
    }
    return n >= 0 && static_cast<size_t>(n) < out.size();
}

saved_settings conf_read() {
    saved_settings s;
    char path[conf_path_size];
    if (!conf_path(path))
        return s;
    kavrin::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return s;
    std::string text(conf_read_max, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = read(fd.get(), text.data() + got, text.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    text.resize(got);
    conf_parse(text, &s);
    return s;
}

int conf_save(int volume, int mute, const char *input) {
    char path[conf_path_size];
    if (!conf_path(path))
        return -1;
    saved_settings s = conf_read();
    if (volume != -1)
        s.volume = volume;
    if (mute != -1)
        s.mute = mute;
    if (input)
        copy_cut(s.input, input);
    if (!make_parents(path))
        return -1;
    return write_file_atomic(path, conf_format(s));
}

int write_file_atomic(const char *path, std::string_view text) {
    char tmp[conf_path_size + 16];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp%d", path, static_cast<int>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return -1;
    kavrin::unique_fd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return -1;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            fd.close();
            unlink(tmp);
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    // The file must be whole on disk before it replaces the old one.
    if (fsync(fd.get()) != 0 || fd.close() != 0 || rename(tmp, path) != 0) {
        fd.reset();
        unlink(tmp);
        return -1;
    }
    return 0;
}
