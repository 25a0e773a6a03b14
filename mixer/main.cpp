// kavrin-mixer: one sound command per run over the kv_mixer_ operations.
// Reports go to standard output, the error line to standard error, and the
// operation's error code becomes the exit status.

#include "kv_mixer.h"
#include "mixer_internal.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *usage_text =
    "usage: kavrin-mixer get | set-volume N|+N|-N | mute | unmute | toggle-mute | list-outputs | "
    "list-inputs |\n"
    "                     set-output NAME | set-input NAME | set-input-volume N | test-tone "
    "[NAME] | restore | status [--json]\n"
    "exit: 0 ok, 1 usage, 2 no sound device, 3 device busy, 4 no such device\n";

// The most entries a device list shows.
constexpr int devices_max = 32;

using args_t = std::span<const std::string_view>;

int usage() {
    fputs(usage_text, stderr);
    return 1;
}

int finish(int code) {
    if (code != KV_MIXER_OK)
        fprintf(stderr, "kavrin-mixer: %s\n", kv_mixer_strerror(code));
    return code;
}

// S between double quotes, with a backslash before each quote and backslash.
void json_string(FILE *out, const char *s) {
    putc('"', out);
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\')
            putc('\\', out);
        putc(*s, out);
    }
    putc('"', out);
}

// Digits only, saturating; false when there are none or anything else
// follows them.
bool all_digits(std::string_view s, long long *out) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    *out = signed_prefix(s);
    return true;
}

// The leading decimal value of S with an optional sign (0 when it has none).
int leading_value(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    return signed_prefix(s.substr(i));
}

int report(args_t args, bool long_form) {
    bool json = !args.empty() && args[0] == "--json";
    kv_mixer_state s;
    if (int r = kv_mixer_get(&s)) {
        if (json)
            printf("{\"ok\":false,\"error\":\"%s\"}\n", kv_mixer_strerror(r));
        fflush(stdout);
        return finish(r);
    }
    const char *backend = s.backend ? "pulse" : "kernel";
    if (!long_form) {
        printf("volume=%d mute=%d\n", s.volume, s.mute);
    } else if (json) {
        printf("{\"ok\":true,\"backend\":\"%s\",\"volume\":%d,\"mute\":%s,\"card\":", backend,
               s.volume, s.mute ? "true" : "false");
        json_string(stdout, s.card);
        fputs(",\"output\":", stdout);
        json_string(stdout, s.output);
        fputs(",\"input\":", stdout);
        json_string(stdout, s.input);
        printf(",\"has_input\":%s,\"input_volume\":%d}\n", s.has_input ? "true" : "false",
               s.has_input ? s.input_volume : 0);
    } else {
        printf("backend: %s\ncard: %s\noutput: %s\nvolume: %d%%%s\n", backend, s.card, s.output,
               s.volume, s.mute ? " (muted)" : "");
        if (s.has_input)
            printf("input: %s  level %d%%\n", s.input, s.input_volume);
    }
    return KV_MIXER_OK;
}

int cmd_get(args_t args) {
    return report(args, false);
}

int cmd_status(args_t args) {
    return report(args, true);
}

int cmd_set_volume(args_t args) {
    if (args.size() != 1)
        return usage();
    std::string_view n = args[0];
    bool relative = !n.empty() && (n[0] == '+' || n[0] == '-');
    long long v;
    if (!all_digits(relative ? n.substr(1) : n, &v))
        return usage();
    if (!relative)
        return finish(kv_mixer_set_volume(static_cast<int>(v)));
    return finish(kv_mixer_adjust(static_cast<int>(n[0] == '-' ? -v : v)));
}

int cmd_mute(args_t) {
    return finish(kv_mixer_set_mute(1));
}

int cmd_unmute(args_t) {
    return finish(kv_mixer_set_mute(0));
}

int cmd_toggle_mute(args_t) {
    return finish(kv_mixer_toggle_mute());
}

int list(int input) {
    kv_mixer_device devices[devices_max];
    int n = kv_mixer_devices(input, devices, devices_max);
    if (n < 0)
        return finish(-n);
    for (int i = 0; i < n; ++i)
        printf("%s%s\n", devices[i].current ? "* " : "  ", devices[i].name);
    return KV_MIXER_OK;
}

int cmd_list_outputs(args_t) {
    return list(0);
}

int cmd_list_inputs(args_t) {
    return list(1);
}

int set_device(int input, args_t args) {
    if (args.size() != 1)
        return usage();
    std::string name(args[0]);
    return finish(kv_mixer_set_device(input, name.c_str()));
}

int cmd_set_output(args_t args) {
    return set_device(0, args);
}

int cmd_set_input(args_t args) {
    return set_device(1, args);
}

int cmd_set_input_volume(args_t args) {
    if (args.size() != 1)
        return usage();
    return finish(kv_mixer_set_input_volume(leading_value(args[0])));
}

// The optional device name is accepted for the panel's sake; the tone
// always plays on the kernel's default audio device.
int cmd_test_tone(args_t) {
    return finish(kv_mixer_test_tone());
}

int cmd_restore(args_t) {
    return finish(kv_mixer_restore());
}

struct command {
    std::string_view name;
    int (*run)(args_t);
};

constexpr std::array commands = {
    command{"get", cmd_get},
    command{"status", cmd_status},
    command{"set-volume", cmd_set_volume},
    command{"mute", cmd_mute},
    command{"unmute", cmd_unmute},
    command{"toggle-mute", cmd_toggle_mute},
    command{"list-outputs", cmd_list_outputs},
    command{"list-inputs", cmd_list_inputs},
    command{"set-output", cmd_set_output},
    command{"set-input", cmd_set_input},
    command{"set-input-volume", cmd_set_input_volume},
    command{"test-tone", cmd_test_tone},
    command{"restore", cmd_restore},
};

} // namespace

int main(int argc, char **argv) {
    // pactl's exit status decides between the back ends. An ignored SIGCHLD
    // inherited from whoever started us would have the system reap pactl
    // before its status is read, and every command would look failed.
    signal(SIGCHLD, SIG_DFL);
    if (argc < 2)
        return usage();
    std::vector<std::string_view> args(argv + 2, argv + argc);
    for (const command &c : commands)
        if (c.name == argv[1])
            return c.run(args);
    return usage();
}
