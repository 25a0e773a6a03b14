// The operations of kavrin-mixer: output volume and mute, output and input
// device, input level, the test tone and the saved settings that the
// desktop panel restores after log-in. The command line (main.cpp) and the
// sound panel are thin callers of these functions.
//
// Two back ends stand behind every operation: "pulse" drives a running
// PulseAudio server through pactl, "kernel" talks to the OSS mixer, the OSS
// audio device and the ALSA control device directly. The choice is made at
// run time and cached for the process (see use_pulse).
//
// Every operation returns one of the error codes below and never prints or
// exits.
#pragma once

enum kv_mixer_code {
    KV_MIXER_OK = 0,
    KV_MIXER_BAD_ARGUMENT = 1,
    KV_MIXER_NO_DEVICE = 2,
    KV_MIXER_BUSY = 3,
    KV_MIXER_NO_SUCH_DEVICE = 4,
};

// Sizes of the fixed texts; they bound what the reports can show.
inline constexpr int kv_mixer_card_size = 96;
inline constexpr int kv_mixer_output_size = 96;
inline constexpr int kv_mixer_input_size = 64;
inline constexpr int kv_mixer_device_name_size = 96;

struct kv_mixer_state {
    int backend; // 1 pulse, 0 kernel
    int volume;  // output volume 0-100
    int mute;    // 1 muted
    int has_input;
    int input_volume;
    char card[kv_mixer_card_size];     // long name of sound card 0
    char output[kv_mixer_output_size]; // current output device
    char input[kv_mixer_input_size];   // current input (kernel back end only)
};

struct kv_mixer_device {
    char name[kv_mixer_device_name_size];
    int current; // 1 for the device in use
};

const char *kv_mixer_strerror(int code);

// 1 when the pulse back end is to be used. Pulse, once found, stays for the
// life of the process; a kernel decision is examined again after more than
// two seconds.
int use_pulse();

// Fills OUT (zeroed first).
int kv_mixer_get(kv_mixer_state *out);
// Absolute and relative output volume, clamped to 0-100; both unmute and
// save the new volume.
int kv_mixer_set_volume(int volume);
int kv_mixer_adjust(int delta);
int kv_mixer_set_mute(int mute);
int kv_mixer_toggle_mute();
// The input level, clamped to 0-100; not saved.
int kv_mixer_set_input_volume(int volume);
// The outputs (INPUT 0) or inputs (INPUT 1): the number of entries written
// (at most MAX), or -2 when the kernel back end finds no sound card.
int kv_mixer_devices(int input, kv_mixer_device *out, int max);
int kv_mixer_set_device(int input, const char *name);
// 0.8 s of 440 Hz on the kernel's audio device.
int kv_mixer_test_tone();
// Saves the current volume and mute.
int kv_mixer_remember();
// Applies the saved settings (run by the desktop panel after log-in).
int kv_mixer_restore();
