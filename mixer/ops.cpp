// The mixer operations: each one picks the back end, tries pulse first
// when it is in use and goes on with the kernel devices when pactl fails.

#include "mixer_internal.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

int pulse_get(kv_mixer_state *out) {
    out->backend = 1;
    kernel_card_name(0, out->card);
    std::string text;
    if (!pactl_query("LC_ALL=C pactl get-sink-volume @DEFAULT_SINK@", &text))
        return -1;
    out->volume = percent_before(text);
    pactl_query("LC_ALL=C pactl get-sink-mute @DEFAULT_SINK@", &text);
    out->mute = text.find("yes") != std::string::npos;
    if (pactl_query("LC_ALL=C pactl info", &text))
        info_value(text, "Default Sink:", out->output);
    if (pactl_query("LC_ALL=C pactl get-source-volume @DEFAULT_SOURCE@", &text)) {
        out->has_input = 1;
        out->input_volume = percent_before(text);
    }
    return 0;
}

int pulse_devices(int input, kv_mixer_device *out, int max) {
    std::string list, info;
    if (!pactl_query(input ? "LC_ALL=C pactl list short sources"
                           : "LC_ALL=C pactl list short sinks",
                     &list) ||
        !pactl_query("LC_ALL=C pactl info", &info))
        return -1;
    char current[kv_mixer_device_name_size];
    info_value(info, input ? "Default Source:" : "Default Sink:", current);
    return parse_short_list(list, current, out, max);
}

bool pulse_set_mute(int mute) {
    return pactl_run(mute ? "pactl set-sink-mute @DEFAULT_SINK@ 1 2>/dev/null"
                          : "pactl set-sink-mute @DEFAULT_SINK@ 0 2>/dev/null");
}

// Sets the default sink's volume and nothing else.
bool pulse_set_sink_volume(int volume) {
    char cmd[80];
    snprintf(cmd, sizeof cmd, "pactl set-sink-volume @DEFAULT_SINK@ %d%% 2>/dev/null", volume);
    return pactl_run(cmd);
}

// Setting a volume unmutes, as on the kernel's mixer.
bool pulse_set_volume(int volume) {
    pulse_set_mute(0);
    return pulse_set_sink_volume(volume);
}

} // namespace

const char *kv_mixer_strerror(int code) {
    static constexpr const char *texts[] = {
        "ok", "bad argument", "no sound device", "sound device busy", "no such device",
    };
    if (code < 0 || code >= static_cast<int>(std::size(texts)))
        return "error";
    return texts[code];
}

int kv_mixer_get(kv_mixer_state *out) {
    *out = {};
    if (use_pulse()) {
        if (pulse_get(out) == 0)
            return KV_MIXER_OK;
        *out = {};
        backend_drop_to_kernel();
    }
    return kernel_get(out);
}

int kv_mixer_set_volume(int volume) {
    volume = clamp_volume(volume);
    bool done = false;
    if (use_pulse()) {
        done = pulse_set_volume(volume);
        if (!done)
            backend_drop_to_kernel();
    }
    if (!done)
        if (int r = kernel_set_volume(volume))
            return r;
    conf_save(volume, 0, nullptr);
    return KV_MIXER_OK;
}

int kv_mixer_adjust(int delta) {
    kv_mixer_state s;
    if (int r = kv_mixer_get(&s))
        return r;
    // The sum is taken wide: a delta near the int limits must clamp, not wrap.
    long long v = static_cast<long long>(s.volume) + delta;
    return kv_mixer_set_volume(clamp_volume(v));
}

int kv_mixer_set_mute(int mute) {
    mute = mute ? 1 : 0;
    bool done = false;
    if (use_pulse()) {
        done = pulse_set_mute(mute);
        if (!done)
            backend_drop_to_kernel();
    }
    if (!done)
        if (int r = kernel_set_mute(mute, conf_read().volume))
            return r;
    conf_save(-1, mute, nullptr);
    return KV_MIXER_OK;
}

int kv_mixer_toggle_mute() {
    kv_mixer_state s;
    if (int r = kv_mixer_get(&s))
        return r;
    return kv_mixer_set_mute(!s.mute);
}

int kv_mixer_set_input_volume(int volume) {
    volume = clamp_volume(volume);
    if (use_pulse()) {
        char cmd[80];
        snprintf(cmd, sizeof cmd, "pactl set-source-volume @DEFAULT_SOURCE@ %d%% 2>/dev/null",
                 volume);
        if (pactl_run(cmd))
            return KV_MIXER_OK;
    }
    return kernel_set_input_volume(volume);
}

int kv_mixer_devices(int input, kv_mixer_device *out, int max) {
    if (max <= 0)
        return 0;
    if (use_pulse()) {
        int n = pulse_devices(input, out, max);
        if (n >= 0)
            return n;
        backend_drop_to_kernel();
    }
    return kernel_devices(input, out, max);
}

int kv_mixer_set_device(int input, const char *name) {
    if (!name || !*name)
        return KV_MIXER_BAD_ARGUMENT;
    if (use_pulse()) {
        // The name goes to the shell between single quotes; anything that
        // could end the quotes or is not part of a device name is refused
        // before a command is built.
        if (!pulse_name_ok(name))
            return KV_MIXER_BAD_ARGUMENT;
        std::string cmd = input ? "pactl set-default-source '" : "pactl set-default-sink '";
        cmd += name;
        cmd += "' 2>/dev/null";
        return pactl_run(cmd.c_str()) ? KV_MIXER_OK : KV_MIXER_NO_SUCH_DEVICE;
    }
    return input ? kernel_set_input(name, true) : kernel_set_output(name);
}

int kv_mixer_test_tone() {
    return kernel_test_tone();
}

int kv_mixer_remember() {
    kv_mixer_state s;
    if (int r = kv_mixer_get(&s))
        return r;
    conf_save(s.volume, s.mute, nullptr);
    return KV_MIXER_OK;
}

int kv_mixer_restore() {
    saved_settings s = conf_read();
    bool pulse = use_pulse();
    int r = KV_MIXER_OK;
    if (s.volume >= 0) {
        int volume = clamp_volume(s.volume);
        if (pulse)
            pulse_set_sink_volume(volume);
        else
            r = kernel_set_volume(volume);
    }
    // Only a saved mute is applied: a saved 0 leaves the mute as the
    // session found it.
    if (s.mute > 0 && r == KV_MIXER_OK) {
        if (pulse)
            pulse_set_mute(1);
        else
            r = kernel_set_mute(1, s.volume);
    }
    if (s.input[0] && !pulse)
        kernel_set_input(s.input, false);
    return r;
}
