// The mixer's parsers and its settings file, without any device or server.
#include "mixer_internal.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// The number is the run of digits directly before the first percent sign, and later signs are
// ignored: the line with 40% and 50% gives 40, and "7%8%" gives 7. Without such digits the result
// is 0, as in "level: %40", where they follow the sign. Twenty nines do not wrap around but stop
// at INT_MAX.
TEST(MixerParse, PercentBefore) {
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: 65536 / 100% / 0.00 dB\n",
         100},
        {"Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 32768 /  50%", 40},
        {"Volume: mono: 98304 / 150% / 10.57 dB\n", 150},
        {"7%8%", 7},
        {"no percent sign at all\n", 0},
        {"%", 0},
        {"level: %40", 0},
        {"", 0},
        {"99999999999999999999%", INT_MAX},
    };
    for (const auto &c : cases)
        EXPECT_EQ(percent_before(c.text), c.want) << c.text;
}

TEST(MixerParse, InfoValue) {
    // A label counts only at the start of a line: the first line holds "Default Sink:" in its
    // middle and must be passed over. The blanks and the tab after the label are not part of the
    // value, and the first matching line wins over "second".
    const std::string info = "Server String: /run/Default Sink: fake\n"
                             "Default Sink:   \tspeakers\n"
                             "Default Source: mic\n"
                             "Default Sink: second\n";
    char buf[kv_mixer_output_size];
    EXPECT_TRUE(info_value(info, "Default Sink:", buf));
    EXPECT_STREQ(buf, "speakers");
    EXPECT_TRUE(info_value(info, "Default Source:", buf));
    EXPECT_STREQ(buf, "mic");
    // The buffer still holds "mic" here, so the empty string below shows that a miss clears it.
    EXPECT_FALSE(info_value("Server Name: pulseaudio\n", "Default Sink:", buf));
    EXPECT_STREQ(buf, "");
    // Cut to the buffer, without a line end.
    std::string long_name(200, 'x');
    EXPECT_TRUE(info_value("Default Sink: " + long_name, "Default Sink:", buf));
    EXPECT_EQ(std::string(buf), long_name.substr(0, kv_mixer_output_size - 1));
}

// The name is the text between the first and the second tab, or up to the line end when there is
// no second tab. Six lines give four devices: the monitor and the line without a tab are dropped,
// and the entries after them close up.
TEST(MixerParse, ShortList) {
    std::string long_name(120, 'n');
    const std::string text = "0\tspeakers\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"
                             "0\tspeakers.monitor\tmodule-null-sink.c\ts16le\tIDLE\n"
                             "no tab on this line\n"
                             "1\thdmi.stereo\tmodule-null-sink.c\ts16le\tRUNNING\n"
                             "2\tlast-without-second-tab\n"
                             "3\t" +
                             long_name + "\tx\n";
    kv_mixer_device d[8];
    ASSERT_EQ(parse_short_list(text, "hdmi.stereo", d, 8), 4);
    EXPECT_STREQ(d[0].name, "speakers");
    EXPECT_EQ(d[0].current, 0);
    EXPECT_STREQ(d[1].name, "hdmi.stereo");
    EXPECT_EQ(d[1].current, 1);
    EXPECT_STREQ(d[2].name, "last-without-second-tab");
    EXPECT_EQ(std::string(d[3].name), long_name.substr(0, kv_mixer_device_name_size - 1));
    // Four lines qualify but the array takes two, so reading stops there and the result is the
    // number stored.
    EXPECT_EQ(parse_short_list(text, "", d, 2), 2);
    EXPECT_EQ(parse_short_list("", "", d, 8), 0);
}

// Names end up in a pactl command line, so quotes, blanks, shell signs, control characters,
// slashes and bytes outside ASCII are refused, and so is the empty name.
TEST(MixerParse, PulseNames) {
    for (const char *ok : {"speakers", "alsa_output.pci-0000_00_1f.3.analog-stereo", "a:b_c-d.e"})
        EXPECT_TRUE(pulse_name_ok(ok)) << ok;
    for (const char *bad : {"", "two words", "it's", "a\"b", "x;reboot", "$(id)", "`id`", "a|b",
                            "a/b", "tab\there", "new\nline", "\xe5\xa4\x96"})
        EXPECT_FALSE(pulse_name_ok(bad)) << bad;
}

TEST(MixerConf, Parse) {
    // The line is conf_line_max + 5 characters long, so the limit falls inside the word "volume".
    // The mute line after it must still be read.
    std::string long_line = std::string(conf_line_max - 3, 'g') + "volume=5";
    // -1 and "" stand for items not set. Leading digits are enough ("30x" is 30), a value without
    // digits leaves the item unset, keys are case-sensitive and the last of two equal keys wins. A
    // carriage return stays part of the input name.
    struct {
        std::string text;
        int volume, mute;
        const char *input;
    } cases[] = {
        {"", -1, -1, ""},
        {"# comment\nvolume=40\nmute=1\ninput=Line\n", 40, 1, "Line"},
        {"mute=1", -1, 1, ""},
        {"garbage\n=\nvolume\nvolume=loud\nmute=yes\nVOLUME=3\n", -1, -1, ""},
        {"volume=30x\nmute=0\n", 30, 0, ""},
        {"volume=99999999999\n", INT_MAX, -1, ""},
        {"volume=1\nvolume=2\n", 2, -1, ""},
        {"input=" + std::string(100, 'i') + "\n", -1, -1,
         "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"},
        {"input=Internal Mic\r\n", -1, -1, "Internal Mic\r"},
        // The tail of a line longer than a line may be is not read as a line.
        {long_line + "\nmute=1\n", -1, 1, ""},
    };
    for (const auto &c : cases) {
        // A fresh record for each case keeps values of the case before from passing as parsed
        // ones.
        saved_settings s;
        conf_parse(c.text, &s);
        EXPECT_EQ(s.volume, c.volume) << c.text;
        EXPECT_EQ(s.mute, c.mute) << c.text;
        EXPECT_STREQ(s.input, c.input) << c.text;
    }
}

// An unset volume and an empty input get no line, while mute is written even for an untouched
// record. Any nonzero mute is written as 1, here from 7.
TEST(MixerConf, Format) {
    const std::string header = sound_conf_header;
    EXPECT_EQ(header, "# kavrin-mixer: 由「聲音」設定寫入，開機後由面板套用（docs/SOUND.md）\n");
    saved_settings s;
    EXPECT_EQ(conf_format(s), header + "mute=0\n");
    s.volume = 35;
    s.mute = 7;
    copy_cut(s.input, "Line");
    EXPECT_EQ(conf_format(s), header + "volume=35\nmute=1\ninput=Line\n");
}

TEST(MixerConf, PathRules) {
    struct {
        const char *xdg, *home;
        std::string want;
    } cases[] = {
        {"/x", "/h", "/x/kavrin/sound.conf"},
        {"", "/h", "/h/.config/kavrin/sound.conf"},
        {nullptr, "/h", "/h/.config/kavrin/sound.conf"},
        {nullptr, "", "/root/.config/kavrin/sound.conf"},
        {nullptr, nullptr, "/root/.config/kavrin/sound.conf"},
    };
    for (const auto &c : cases) {
        // setenv takes no null pointer, so a null in the table means removing the variable. An
        // empty string is a separate case, which must give the same path as an unset variable.
        c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        char path[conf_path_size];
        ASSERT_TRUE(conf_path(path));
        EXPECT_EQ(std::string(path), c.want);
    }
    // The directory alone is as long as the whole path buffer. The path is refused, not cut, and
    // conf_save passes the failure on.
    setenv("XDG_CONFIG_HOME", std::string(conf_path_size, 'x').c_str(), 1);
    char path[conf_path_size];
    EXPECT_FALSE(conf_path(path));
    EXPECT_EQ(conf_save(1, 1, nullptr), -1);
}

// Saving one item keeps the others, drops lines that are not settings and
// creates the missing directories.
TEST(MixerConf, SaveKeepsTheOtherItems) {
    ts::TempDir t;
    setenv("XDG_CONFIG_HOME", t.file("a/b").c_str(), 1);
    std::string file = t.file("a/b/kavrin/sound.conf");
    // -1 and a null input mean "keep what is saved". Nothing is saved yet, so only mute appears in
    // the file.
    ASSERT_EQ(conf_save(-1, 1, nullptr), 0);
    EXPECT_EQ(ts::read_file(file), std::string(sound_conf_header) + "mute=1\n");
    struct stat st;
    ASSERT_EQ(stat(t.file("a/b/kavrin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ts::write_file(file, "volume=20\nhand-written\ninput=Mic\nmute=1\n");
    // The old file has input before mute; the rewrite puts the items in the fixed order volume,
    // mute, input.
    ASSERT_EQ(conf_save(60, -1, nullptr), 0);
    EXPECT_EQ(ts::read_file(file),
              std::string(sound_conf_header) + "volume=60\nmute=1\ninput=Mic\n");
    ASSERT_EQ(conf_save(-1, 0, "Line"), 0);
    EXPECT_EQ(ts::read_file(file),
              std::string(sound_conf_header) + "volume=60\nmute=0\ninput=Line\n");
}

// When the new file cannot replace the old one, the old one stays as it
// was and no temporary file is left beside it.
TEST(MixerConf, FailedRewriteKeepsTheOldFile) {
    ts::TempDir t;
    std::string file = t.file("sound.conf");
    // A directory at the target name cannot be replaced by a regular file, even by root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(write_file_atomic(file.c_str(), "volume=1\n"), -1);
    // This must match the temporary name write_file_atomic builds, or the check below would look
    // for a file that never existed.
    std::string tmp = file + ".tmp" + std::to_string(getpid());
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(MixerTone, SamplesAndFades) {
    EXPECT_EQ(tone_bytes, 153600u);
    static int16_t samples[tone_frames * 2];
    tone_fill(samples);
    int peak = 0;
    for (int i = 0; i < tone_frames; ++i) {
        ASSERT_EQ(samples[2 * i], samples[2 * i + 1]) << i;
        int a = std::abs(samples[2 * i]);
        // Within the fades the level may rise only linearly with the distance from the nearer end:
        // at most 0 at frame 0, 8000 at frame 240 and about 33 at the last frame.
        if (i < tone_fade_frames || i > tone_frames - tone_fade_frames) {
            ASSERT_LE(a, 16000.0 * (i < tone_fade_frames ? i : tone_frames - i) / 480) << i;
        }
        peak = std::max(peak, a);
    }
    // The samples need not hit the exact crest of the wave, hence the small margin below 16000.
    EXPECT_GE(peak, 15990);
    EXPECT_LE(peak, 16000);
    EXPECT_EQ(samples[0], 0);
}

TEST(MixerErrors, Texts) {
    const char *want[] = {
        "ok",    "bad argument", "no sound device", "sound device busy", "no such device",
        "error", "error"};
    // Codes 5 and -1 have no text of their own and must fall back to "error" instead of reading
    // outside a table.
    int codes[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; ++i)
        EXPECT_STREQ(kv_mixer_strerror(codes[i]), want[i]);
}

} // namespace
