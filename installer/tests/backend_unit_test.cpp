// The back end's files as the installer reads them: the manifest, the
// progress file, the log's tail and GROW line, and the progress model.
#include "backend.h"
#include "progress.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Checks the parsers and the progress model mostly through tables: a row holds an input and the
// result it must give, and a loop prints the input of a row that fails. The manifest tests work on
// the globals img_bytes and img_name, so they set both before parsing and put img_bytes back at
// the end. The other parsers hand back their results through a struct, references or a return
// value, so their rows don't depend on each other.
TEST(Manifest, Values) {
    struct row {
        std::string text;
        std::uint64_t bytes;
        const char *name;
    };
    // A number must follow the equals sign directly: a quote, minus or space gives 0, while 12abc
    // gives 12 and a huge value saturates. A repeated key takes its last value and a missing one
    // keeps the start value. A quoted name ends at the next quote, and a long one is cut to 95
    // bytes. The s suffix on the last row keeps the text after the embedded null byte in the
    // input.
    const row rows[] = {
        {"IMG_BYTES=4294967296\nIMG_NAME=\"1.2 (Aurora)\"\n", 4294967296ULL, "1.2 (Aurora)"},
        {"# comment\nOTHER=1\nIMG_NAME=plain name\n", default_img_bytes, "plain name"},
        {"IMG_BYTES=\"4294967296\"\n", 0, ""},
        {"IMG_BYTES=-1\n", 0, ""},
        {"IMG_BYTES= 42\n", 0, ""},
        {"IMG_BYTES=\n", 0, ""},
        {"IMG_BYTES=12abc\n", 12, ""},
        {"IMG_BYTES=99999999999999999999999\n", ULLONG_MAX, ""},
        {"IMG_BYTES=1\nIMG_BYTES=2", 2, ""},
        {"IMG_NAME=\"quoted\" tail\"x\n", default_img_bytes, "quoted"},
        {"IMG_NAME=\"\"\"\n", default_img_bytes, ""},
        {"IMG_NAME=" + std::string(300, 'n') + "\n", default_img_bytes,
         "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
         "nnnnnn"},
        {"IMG_NAME=\0hidden\nIMG_BYTES=\x01\xff\n"s, 0, ""},
    };
    for (const row &r : rows) {
        // Rows that lack a key expect the start value, so the previous row's result must not carry
        // over.
        img_bytes = default_img_bytes;
        img_name[0] = '\0';
        apply_manifest(r.text);
        EXPECT_EQ(img_bytes, r.bytes) << r.text;
        EXPECT_STREQ(img_name, r.name) << r.text;
    }
    img_bytes = default_img_bytes;
}

TEST(Manifest, MissingFileKeepsTheStartValues) {
    ts::TempDir dir;
    ::setenv("KAVRIN_PAYLOAD", dir.path().c_str(), 1);
    // The directory is still empty here, so the first load finds no manifest; the second finds the
    // one written in between.
    img_bytes = default_img_bytes;
    img_name[0] = '\0';
    load_manifest();
    EXPECT_EQ(img_bytes, default_img_bytes);
    ts::write_file(dir.file("manifest"), "IMG_BYTES=1000\nIMG_NAME=\"x\"\n");
    load_manifest();
    EXPECT_EQ(img_bytes, 1000u);
    EXPECT_STREQ(img_name, "x");
    ::unsetenv("KAVRIN_PAYLOAD");
    img_bytes = default_img_bytes;
}

TEST(Progress, LastLineWins) {
    struct row {
        std::string file;
        int cur, pct;
        std::string text;
    };
    // cur is the percentage held before, kept when no line matches, as with lower case or a tab
    // after the word. A matching line without a number gives 0. Numbers beyond int are clamped.
    // The text starts after the space that ends the number's word, so "5x  text" keeps one space.
    // It is cut at 199 bytes without splitting a character: 197 letters plus a three-byte
    // character would make 200, so the character is dropped.
    const row rows[] = {
        {"PROGRESS 42 writing: 6144 of 12355 MiB\n", 0, 42, "writing: 6144 of 12355 MiB"},
        {"PROGRESS 10 one\nnoise\nPROGRESS 20 two words\n\n  \n", 0, 20, "two words"},
        {"no progress here\n", 7, 7, ""},
        {"", 7, 7, ""},
        {"PROGRESS 50", 0, 50, ""},
        {"PROGRESS 50 ", 0, 50, ""},
        {"PROGRESS 5x  text", 0, 5, " text"},
        {"PROGRESS -5 back", 0, -5, "back"},
        {"PROGRESS 99999999999999999999 huge", 0, INT_MAX, "huge"},
        {"PROGRESS -99999999999999999999 tiny", 0, INT_MIN, "tiny"},
        {"PROGRESS abc def", 3, 0, "def"},
        {"progress 9 lower\nPROGRESS\t9 tab", 3, 3, ""},
        {"PROGRESS 30 bin\0ary\xff\nPROGRESS 31 \xe6\x97\xa5\n"s, 0, 31, "\xe6\x97\xa5"},
        {"PROGRESS 60 " + std::string(300, 't'), 0, 60, std::string(199, 't')},
        {"PROGRESS 61 " + std::string(197, 't') + "\xe6\x97\xa5", 0, 61, std::string(197, 't')},
    };
    for (const row &r : rows) {
        progress_line p;
        parse_progress(r.file, r.cur, p);
        EXPECT_EQ(p.pct, r.pct) << r.file;
        EXPECT_EQ(std::string(p.text), r.text) << r.file;
    }
}

std::vector<std::string> kept(const log_tail &t) {
    // The pointers step over whole rows of characters, so the braces pick the vector's range
    // constructor and build one string per kept line.
    return {t.lines, t.lines + t.nlines};
}

TEST(LogTail, StatusLines) {
    struct row {
        std::string tail;
        std::uint64_t bytes;
        double prev, frac;
        const char *speed;
    };
    // The fraction is bytes copied over the total, at most 1: 6477586944 of 12955173888 gives 0.5.
    // prev stays when the total is 0 or no line has a number before "bytes" and "copied" after it.
    // The speed is what follows the last comma and space, and is taken even when the total is 0.
    const row rows[] = {
        {"  6477586944 bytes (6.5 GB, 6.0 GiB) copied, 30 s, 215 MB/s\n", 12955173888ULL, 0, 0.5,
         "215 MB/s"},
        {"  12955173888 bytes (13 GB, 12 GiB) copied, 60 s, 215 MB/s\n", 6477586944ULL, 0, 1.0,
         "215 MB/s"},
        // The copy's running status ends with carriage returns.
        {"\r100 bytes copied, 1 s, 1 B/s\r300 bytes copied, 2 s, 2 B/s\r", 1000, 0, 0.3, "2 B/s"},
        {"500 bytes copied\n", 1000, 0.25, 0.5, ""},
        {"500 bytes copied,\n", 1000, 0.25, 0.5, ""},
        {"500 bytes copied,x\n", 1000, 0.25, 0.5, ""},
        {"500 bytes copied, 1 s, 9 kB/s\n", 0, 0.25, 0.25, "9 kB/s"},
        {"500 bytes but nothing else\n", 1000, 0.25, 0.25, ""},
        {"copied 500 bytes\n", 1000, 0.25, 0.25, ""},
        {"bytes copied, 1 s, 1 B/s\n", 1000, 0.25, 0.25, ""},
        {"1e999 bytes copied, 1 s, inf\n", 1000, 0, 1.0, "inf"},
        {"no status at all\n", 1000, 0.4, 0.4, ""},
        {"", 1000, 0.4, 0.4, ""},
        // A status line without a comma takes the fraction, not the speed.
        {"100 bytes copied, 1 s, 5 MB/s\n200 bytes copied\n", 1000, 0, 0.2, "5 MB/s"},
    };
    for (const row &r : rows) {
        log_tail t;
        parse_log_tail(r.tail, r.bytes, r.prev, t);
        EXPECT_DOUBLE_EQ(t.frac, r.frac) << r.tail;
        EXPECT_STREQ(t.speed, r.speed) << r.tail;
    }
}

TEST(LogTail, LastFourLinesAndErrors) {
    log_tail t;
    parse_log_tail("one\n\n   \ntwo\nERROR:   first failure\nthree\n  ERROR:disk vanished\n"
                   "four " +
                       std::string(200, 'x') + "\n",
                   1000, 0, t);
    // Blank lines don't count towards the four and leading spaces are dropped. The long line is
    // cut to 150 bytes, "four " plus 145 letters. Of two errors the later one is reported, without
    // its prefix.
    EXPECT_EQ(kept(t),
              (std::vector<std::string>{"ERROR:   first failure", "three", "ERROR:disk vanished",
                                        "four " + std::string(145, 'x')}));
    EXPECT_TRUE(t.has_error);
    EXPECT_STREQ(t.error, "disk vanished");

    // Reuses t on purpose: the lines and the error of the first call must be gone after the
    // second.
    parse_log_tail("a\nb\n", 1000, 0, t);
    EXPECT_EQ(kept(t), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(t.has_error);
}

TEST(LogTail, EndlessLineIsCut) {
    log_tail t;
    parse_log_tail(std::string(8191, 'z'), 1000, 0, t);
    ASSERT_EQ(t.nlines, 1);
    EXPECT_EQ(std::string(t.lines[0]), std::string(150, 'z'));
}

// Gives grow_start the text as a stream. The stream is closed here, so grow_start must leave it
// open.
long grow_of(const std::string &log) {
    std::FILE *f = ::fmemopen(const_cast<char *>(log.data()), log.size(), "r");
    long v = grow_start(f);
    std::fclose(f);
    return v;
}

TEST(Grow, StartSector) {
    // 0 stands for no start sector found. start= counts only after GROW on the same line, and the
    // last line with a number wins. GROW need not begin the line, even 1000 characters in.
    const std::pair<std::string, long> cases[] = {
        {"GROW part=2 start=34816 old_end=131038 new_end=2095103 disk_sectors=2097152\n", 34816},
        {"x\nGROW part=2 start=100 old_end=1\nGROW part=3 start=200 old_end=2\n", 200},
        // A last GROW line without start= keeps the earlier number.
        {"GROW part=2 start=100 old_end=1\nGROW part=3 begin=200\n", 100},
        {"start=5 GROW part=1\n", 0},
        {"OK nothing to do\n", 0},
        {"GROW part=2 start=abc\n", 0},
        {"", 0},
        {std::string(1000, 'g') + " GROW part=1 start=9\n", 9},
    };
    for (const auto &[log, want] : cases)
        EXPECT_EQ(grow_of(log), want) << log;
}

TEST(Model, Stages) {
    // Tries both sides of each stage's first percentage, such as 74 and 75, and values outside 0
    // to 100, which fall into the first or last stage.
    const std::pair<int, int> cases[] = {{INT_MIN, 0}, {-5, 0},  {0, 0},      {2, 0},  {3, 1},
                                         {74, 1},      {75, 2},  {79, 2},     {80, 3}, {95, 3},
                                         {96, 4},      {100, 4}, {INT_MAX, 4}};
    for (auto [pct, stage] : cases)
        EXPECT_EQ(stage_of(pct), stage) << pct;
}

TEST(Model, BarValue) {
    struct row {
        int pct;
        double frac, value;
    };
    // Only stage 1 with a fraction above 0 uses the fraction: 3 + 72 * 0.5 is 39, even though 42
    // was reported. At 2 or 80 percent the fraction is ignored. Values are capped at 100 but not
    // raised to 0.
    const row rows[] = {
        {42, 0, 42},   {42, 0.5, 39}, {42, 1.0, 75}, {2, 0.5, 2},       {80, 0.5, 80},
        {150, 0, 100}, {-5, 0, -5},   {3, 0.25, 21}, {INT_MAX, 1, 100},
    };
    for (const row &r : rows)
        EXPECT_DOUBLE_EQ(bar_value(r.pct, r.frac), r.value) << r.pct << " " << r.frac;
}

TEST(Model, WritingText) {
    struct row {
        const char *text;
        bool ok;
        long a, b;
    };
    // White space before the numbers is optional and the closing MiB isn't required, but the text
    // must begin with "writing:", so a leading space fails.
    const row rows[] = {
        {"writing: 6144 of 12355 MiB", true, 6144, 12355},
        {"writing:6144 of 12355", true, 6144, 12355},
        {"writing: -1 of 99999999999999999999999 MiB", true, -1, LONG_MAX},
        {" writing: 1 of 2 MiB", false, 0, 0},
        {"writing: 1 to 2 MiB", false, 0, 0},
        {"writing: x of 2 MiB", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const row &r : rows) {
        long a = 0, b = 0;
        EXPECT_EQ(parse_writing(r.text, a, b), r.ok) << r.text;
        // The numbers are compared only on success, since a failed parse may have stored one
        // already: "writing: 1 to 2 MiB" sets a to 1 before "of" fails to match.
        if (r.ok) {
            EXPECT_EQ(a, r.a) << r.text;
            EXPECT_EQ(b, r.b) << r.text;
        }
    }
}

TEST(Model, Elapsed) {
    // 61999 ms are cut to 61 whole seconds, not rounded up. A start later than now gives 0.
    EXPECT_EQ(elapsed_s(1000, 62999), 61);
    EXPECT_EQ(elapsed_s(5000, 1000), 0);
}

} // namespace
