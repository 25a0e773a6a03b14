// Pieces of the mixer shared between its source files and its tests: the
// pactl runner and output parsers, the back-end cache, the kernel devices,
// the saved settings file and the test tone's samples.
#pragma once

#include "kv_mixer.h"

#include "../common/copy_cut.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Output of pactl and sound.conf: the parsers.

// The run of digits just before the first '%' (0 when there is none); a run
// too long for an int saturates.
int percent_before(std::string_view text);
// The text after KEY at the start of a line, leading blanks skipped, to the
// end of the line, cut to fit DST. False when no line starts with KEY.
bool info_value(std::string_view text, std::string_view key, std::span<char> dst);
// The names of "pactl list short" output, without monitors; CURRENT marks
// the entry whose name equals it. Returns the number of entries (<= MAX).
int parse_short_list(std::string_view text, std::string_view current, kv_mixer_device *out,
                     int max);
// The optional sign and the decimal digits at the start of S, saturating at
// the int range; 0 when no digits follow.
int signed_prefix(std::string_view s);
// True when NAME may be given to pactl between single quotes: letters,
// digits, '-', '.', ':' and '_' only.
bool pulse_name_ok(std::string_view name);

// Running pactl through the shell. A query yields the whole output, or
// false (and no output) when the command cannot run or exits non-zero.
bool pactl_query(const char *command, std::string *out);
bool pactl_run(const char *command);

// The back-end cache. After a pactl failure the process goes on with the
// kernel back end.
void backend_drop_to_kernel();
// For tests: forget the decision and take the time from NOW.
void backend_reset(long (*now)());

// The kernel back end.
inline constexpr int capture_items_max = 8;
inline constexpr int capture_item_size = 64;
inline constexpr int capture_numid_max = 96;
inline constexpr int kernel_cards_max = 8;
inline constexpr int mixer_default_unmute_volume = 50;

int kernel_get(kv_mixer_state *out);
int kernel_set_volume(int volume);
// Mute through the mixer's own mute control, else through the volume.
// Saves nothing.
int kernel_set_mute(int mute, int saved_volume);
int kernel_set_input_volume(int volume);
int kernel_devices(int input, kv_mixer_device *out, int max);
// Selects the capture source item named NAME; SAVE keeps it in sound.conf.
int kernel_set_input(const char *name, bool save);
int kernel_set_output(const char *name);
// Long name of card INDEX into DST ("" when it has none or cannot be opened).
void kernel_card_name(int index, std::span<char> dst);
int kernel_test_tone();

// The test tone: 0.8 s of 440 Hz, 16-bit stereo at 48000 Hz, with 10 ms
// fades at both ends.
inline constexpr int tone_rate = 48000;
inline constexpr int tone_frames = 38400;
inline constexpr int tone_fade_frames = 480;
inline constexpr size_t tone_bytes = tone_frames * 2 * sizeof(int16_t);
int16_t tone_sample(int i);
void tone_fill(std::span<int16_t, tone_frames * 2> out);

// The saved settings (sound.conf).
inline constexpr size_t conf_line_max = 255;
inline constexpr size_t conf_read_max = 64 * 1024;
inline constexpr size_t conf_path_size = 4096;

struct saved_settings {
    int volume = -1; // -1 not saved
    int mute = -1;   // -1 not saved
    char input[kv_mixer_input_size] = "";
};

extern const char sound_conf_header[];

void conf_parse(std::string_view text, saved_settings *out);
std::string conf_format(const saved_settings &s);
// The settings file's path; false when it does not fit.
bool conf_path(std::span<char> out);
saved_settings conf_read();
// Replaces the items given (VOLUME or MUTE -1 and a null INPUT leave them)
// and rewrites the whole file atomically. 0 or -1.
int conf_save(int volume, int mute, const char *input);
// Writes TEXT to PATH through "PATH.tmpPID" and a rename. 0 or -1; the old
// file stays whole on any failure.
int write_file_atomic(const char *path, std::string_view text);

// Helpers.
using kavrin::copy_cut;
int clamp_volume(long long v);
