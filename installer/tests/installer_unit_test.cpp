// The installer's logic in-process: translation files, the text fitting of
// the toolkit layer, and the page machine with its focus order and keys,
// driven over frames drawn into an image.
#include "flow_env.h"
#include "i18n.h"
#include "installer.h"
#include "testsupport.h"

#include <glib.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// XKB keysyms.
constexpr std::uint32_t Tab = 0xff09, IsoLeftTab = 0xfe20, Left = 0xff51, Up = 0xff52,
                        Right = 0xff53, Down = 0xff54, Return = 0xff0d, KpEnter = 0xff8d,
                        Space = 0x20, Escape = 0xff1b, F2 = 0xffbf, F5 = 0xffc2, PageDown = 0xff56,
                        LetterA = 0x61;

// Runs tr_parse over a whole file held in memory and returns the entries in file order. The counts
// are copied out only when the caller passes res, so tests that need just the entries can leave it
// out.
std::vector<tr_entry> parse(const std::string &file, tr_parse_result *res = nullptr) {
    std::vector<tr_entry> out;
    tr_parse_result r = tr_parse(file, &out);
    if (res)
        *res = r;
    return out;
}

// Each case checks the entries kept and the count of rejected lines together, which separates two
// ways of losing a line. A comment, a line without a tab or one with no text after it is skipped
// and leaves rejected at 0, while bad UTF-8 or conversions that don't match the key raise it to 1.
TEST(TranslationFile, LinesAndSkips) {
    struct Case {
        const char *name;
        std::string file;
        std::vector<std::pair<std::string, std::string>> want;
        int rejected;
    };
    // With the 4 bytes of key and tab in front, the line is exactly tr_line_max bytes before its
    // newline, the longest that must survive uncut.
    const std::string long_text(tr_line_max - 4, 'x'); // "下" is 3 bytes, the tab 1
    // Behind the same 4-byte prefix this runs 104 bytes past the limit, so the parser has to keep
    // the first tr_line_max - 4 bytes of text and drop the rest up to the newline.
    const std::string too_long(tr_line_max + 100, 'y');
    // The conversion cases compare type and length but not flags or width: %02ld may become %2ld,
    // yet %d may not become %ld or %s. Widths and precisions of three digits pass, as in
    // %-999.999s, and a precision of 1000 is refused. The "no tab" case also ends without a
    // newline, so it shows that the last line counts too.
    const std::vector<Case> cases{
        {"plain", "下一步\tWeiter\n", {{"下一步", "Weiter"}}, 0},
        {"comment", "# 下一步\tWeiter\n上一步\tZurück\n", {{"上一步", "Zurück"}}, 0},
        {"no tab", "下一步 Weiter\n上一步\tZurück", {{"上一步", "Zurück"}}, 0},
        {"nothing after the tab", "下一步\t\n", {}, 0},
        {"text keeps later tabs", "下一步\tWei\tter\n", {{"下一步", "Wei\tter"}}, 0},
        {"carriage return cuts",
         "下一步\tWeiter\r\n上一步\tZur\rück\n",
         {{"下一步", "Weiter"}, {"上一步", "Zur"}},
         0},
        {"empty lines", "\n\n下一步\tWeiter\n\n", {{"下一步", "Weiter"}}, 0},
        {"duplicates stay", "下一步\tA\n下一步\tB\n", {{"下一步", "A"}, {"下一步", "B"}}, 0},
        {"longest line whole", "下\t" + long_text + "\n", {{"下", long_text}}, 0},
        // The rest of an over-long line is not a line of its own.
        {"over-long line cut",
         "下\t" + too_long + "\n次\tz\n",
         {{"下", too_long.substr(0, tr_line_max - 4)}, {"次", "z"}},
         0},
        {"over-long remainder with a tab",
         "下\t" + too_long + "\t偽\tfake\n",
         {{"下", too_long.substr(0, tr_line_max - 4)}},
         0},
        {"invalid UTF-8 text", "下一步\tWei\xffter\n", {}, 1},
        {"invalid UTF-8 key", "\xc3\x28\tx\n", {}, 1},
        {"same conversions",
         "磁碟 %s（%s）\tDisk %s (%s)\n",
         {{"磁碟 %s（%s）", "Disk %s (%s)"}},
         0},
        {"flags and widths may differ",
         "已用時間 %ld:%02ld\t%ld:%2ld\n",
         {{"已用時間 %ld:%02ld", "%ld:%2ld"}},
         0},
        {"literal percent", "容量 %s\t100%% %s\n", {{"容量 %s", "100%% %s"}}, 0},
        {"fewer conversions", "磁碟 %s（%s）\tDisk %s\n", {}, 1},
        {"more conversions", "容量 %s\t%s %s\n", {}, 1},
        {"other type", "代碼 %d\tcode %s\n", {}, 1},
        {"other length", "代碼 %d\tcode %ld\n", {}, 1},
        {"writes through %n", "代碼 %d\t%n%d\n", {}, 1},
        {"numbered argument", "%ld 分 %ld 秒\t%2$ld s %1$ld min\n", {}, 1},
        {"width from an argument", "代碼 %d\t%*d\n", {}, 1},
        {"three-digit width", "容量 %s\t%-999.999s\n", {{"容量 %s", "%-999.999s"}}, 0},
        {"huge width", "容量 %s\t%2147483647s\n", {}, 1},
        {"huge precision", "代碼 %d\tcode %.1000d\n", {}, 1},
        {"unfinished conversion", "下一步\tWeiter %\n", {}, 1},
        {"conversion in a plain text", "下一步\tWeiter %s\n", {}, 1},
    };
    for (const Case &c : cases) {
        tr_parse_result res;
        std::vector<tr_entry> got = parse(c.file, &res);
        // Copied into plain pairs so that one EXPECT_EQ compares keys, texts, order and
        // duplicates, and prints them when it fails.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const tr_entry &e : got)
            pairs.emplace_back(e.key, e.text);
        EXPECT_EQ(pairs, c.want) << c.name;
        EXPECT_EQ(res.rejected, c.rejected) << c.name;
    }
}

// A data directory with translation files, set as KAVRIN_INSTALLER_DATA.
class Translations : public ::testing::Test {
  protected:
    // The directory and the variable must be in place before a test calls set_lang, which is the
    // call that picks up the translation file. For the same reason the tests write their .tsv
    // files first.
    void SetUp() override {
        ASSERT_EQ(mkdir(dir.file("i18n").c_str(), 0755), 0);
        setenv("KAVRIN_INSTALLER_DATA", dir.path().c_str(), 1);
    }
    // The language and its table are global and outlive the fixture. Going back to language 0,
    // which loads no table, keeps one test's entries out of the next.
    void TearDown() override {
        unsetenv("KAVRIN_INSTALLER_DATA");
        set_lang(0);
    }
    // The file name is the language's code, as in i18n/de.tsv for "de". The function returns void
    // because gtest's ASSERT macros need that, and a failed one leaves this helper only, not the
    // calling test.
    void write(const std::string &code, const std::string &text) {
        ASSERT_TRUE(ts::write_file(dir.file("i18n/" + code + ".tsv"), text));
    }
    ts::TempDir dir;
};

// Language 5 is "de". The first argument of tr2 is the key and the second the English fallback:
// "下一步" is in the file, "上一步" is not, and the elapsed-time line offers %d for %ld:%02ld, so it
// alone is dropped while its neighbour still loads.
TEST_F(Translations, FileEntriesAndEnglishFallback) {
    write("de", "# Deutsch\n下一步\tWeiter\n已用時間 %ld:%02ld\tVergangen %d\n");
    set_lang(5);
    EXPECT_STREQ(tr2("下一步", "Next"), "Weiter");
    EXPECT_STREQ(tr2("上一步", "Back"), "Back");
    // Conversions that differ from the original fall back to English.
    EXPECT_STREQ(tr2("已用時間 %ld:%02ld", "Elapsed %ld:%02ld"), "Elapsed %ld:%02ld");
    EXPECT_STREQ(kv_family, "Noto Sans CJK SC");
}

// No file is written here, so the switch to language 3 has to succeed without one. Only the texts
// fall back to English, while the index, the code and the font are those of Japanese.
TEST_F(Translations, MissingFileShowsEnglishInTheLanguagesFont) {
    set_lang(3);
    EXPECT_EQ(lang, 3);
    EXPECT_STREQ(langs[lang].code, "ja");
    EXPECT_STREQ(tr2("下一步", "Next"), "Next");
    EXPECT_STREQ(kv_family, "Noto Sans CJK JP");
}

// The keys are themselves the texts of language 0, so tr2 returns its first argument. The planted
// file would show up as "WRONG" or as a table entry if it were read.
TEST_F(Translations, ChineseReadsNoFile) {
    write("zh_TW", "下一步\tWRONG\n");
    set_lang(0);
    EXPECT_EQ(tr_count(), 0u);
    EXPECT_STREQ(tr2("下一步", "Next"), "下一步");
    EXPECT_STREQ(kv_family, "Noto Sans CJK TC");
}

// The two files share no key on purpose. After the move from 5 to 7, a German entry left behind
// would answer "Weiter" for "下一步", which the French file lacks.
TEST_F(Translations, SwitchingLanguageDropsTheOldTable) {
    write("de", "下一步\tWeiter\n");
    write("fr", "上一步\tRetour\n");
    set_lang(5);
    set_lang(7);
    EXPECT_STREQ(tr2("下一步", "Next"), "Next");
    EXPECT_STREQ(tr2("上一步", "Back"), "Retour");
}

TEST_F(Translations, OutOfRangeIgnored) {
    set_lang(4);
    // Valid indices run from 0 to 13, so 14 is the first one past the end. A bad index must leave
    // the current language as it was, not reset it to 0.
    for (int bad : {-1, 14, 1000}) {
        set_lang(bad);
        EXPECT_EQ(lang, 4);
    }
}

// The value must equal a language code exactly, including case and any region part. "EN" and
// "ja_JP" therefore give 0, as do an unknown code, an empty value and an unset variable.
TEST(Language, InitialFromEnvironment) {
    const std::vector<std::pair<const char *, int>> cases{
        {"ja", 3}, {"zh_CN", 1}, {"vi", 13}, {"en", 2}, {"xx", 0}, {"", 0}, {"EN", 0}, {"ja_JP", 0},
    };
    for (const auto &[v, want] : cases) {
        setenv("KAVRIN_INSTALLER_LANG", v, 1);
        EXPECT_EQ(lang_from_env(), want) << v;
    }
    unsetenv("KAVRIN_INSTALLER_LANG");
    EXPECT_EQ(lang_from_env(), 0);
}

// Every text the program passes to tr2 has a translation in every shipped
// file, and the shipped files load without a rejected line.
TEST(ShippedTranslations, CompleteAndValid) {
    std::string src = ts::source_dir() + "/installer";
    std::set<std::string> keys;
    // Group 1 is the first string literal after the bracket, group 2 any literals that follow it
    // directly. For tr2("ab" "cd", "x") they are ab and "cd" with its quotes, which the inner loop
    // joins to the key abcd. The comma ends the match, so the English text is not taken for part
    // of the key.
    std::regex call("tr2\\(\\s*\"([^\"]*)\"((?:\\s*\"[^\"]*\")*)");
    DIR *d = opendir(src.c_str());
    ASSERT_NE(d, nullptr);
    // Only the installer directory itself is listed, not what lies below it, so the keys made up
    // in this test file are not collected.
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // The length test has to come first: for a name such as "." the subtraction would wrap
        // around and substr would throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp")
            continue;
        std::ifstream in(src + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        // Held in a named variable because the regex iterator keeps pointers into the text and
        // must not outlive it. The same goes for rest and part below.
        std::string text = ss.str();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
             it != std::sregex_iterator(); ++it) {
            // Adjacent literals make one key.
            std::string key = (*it)[1];
            std::string rest = (*it)[2];
            std::regex part("\"([^\"]*)\"");
            for (auto p = std::sregex_iterator(rest.begin(), rest.end(), part);
                 p != std::sregex_iterator(); ++p)
                key += (*p)[1];
            keys.insert(key);
        }
    }
    closedir(d);
    // The step labels and stage names go through tables, not literal calls.
    for (const char *k : {"語言", "歡迎", "選擇磁碟", "確認", "安裝", "完成", "驗證安裝資料",
                          "寫入系統映像", "擴充分割表", "檢查並擴充檔案系統", "寫入並完成"})
        keys.insert(k);
    // Guards against a scan that finds nothing and so passes without checking anything. The tables
    // above supply 11 keys, so at least 20 others must have come from calls in the sources.
    ASSERT_GT(keys.size(), 30u);
    // Starts at 1 because language 0 shows the keys themselves and needs no file.
    for (int i = 1; i < nlangs; i++) {
        std::string path = src + "/i18n/" + langs[i].code + ".tsv";
        auto file = ts::read_file(path);
        // Must stop the test here, since the next step dereferences file.
        ASSERT_TRUE(file.has_value()) << path;
        tr_parse_result res;
        std::vector<tr_entry> got = parse(*file, &res);
        EXPECT_EQ(res.rejected, 0) << path << " line " << res.first_rejected_line;
        // Only missing keys are reported. An entry in the file that no call uses any more does not
        // fail the test.
        std::set<std::string> have;
        for (const tr_entry &e : got)
            have.insert(e.key);
        for (const std::string &k : keys)
            EXPECT_TRUE(have.count(k)) << path << " lacks " << k;
    }
}

// ---- Text fitting ----

class Text : public ::testing::Test {
  protected:
    // The context serves to measure text, so a surface of 10 by 10 is enough whatever the length
    // of the strings. The font is set once here and applies to every measurement made through cr.
    void SetUp() override {
        kv_init("Noto Sans CJK TC", 0, "Yaru", 13);
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
        cr = cairo_create(surface);
        kv_font(cr, 0, 15);
    }
    // The context holds its own reference to the surface, so both must be released before the
    // surface is freed.
    void TearDown() override {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    cairo_surface_t *surface;
    cairo_t *cr;
};

// True if n bytes of s end between two UTF-8 characters. Bytes of the form 10xxxxxx continue a
// character: in "é" (C3 A9) n = 1 lands on A9 and gives false. The end of the string is tested
// first because there is no byte to look at there. Needs 0 <= n <= s.size(), which the caller
// asserts beforehand.
bool on_boundary(const std::string &s, int n) {
    return n == int(s.size()) || (static_cast<unsigned char>(s[std::size_t(n)]) & 0xC0) != 0x80;
}

// kv_text_fit returns how many bytes of the text go on a line of the given width. The texts mix
// scripts with and without spaces between words, and the widths run from less than one character
// to more than the whole text.
TEST_F(Text, FitEndsOnCharactersAndWithinTheWidth) {
    const std::vector<std::string> texts{
        "Choose the language of the installer. It applies at once.",
        "選擇安裝程式使用的語言。選了馬上套用，之後也可以在系統設定裡更改。",
        "เลือกภาษาของตัวติดตั้ง ภาษาจะเปลี่ยนทันที และเปลี่ยนภายหลังได้ในการตั้งค่าระบบ",
        "Chọn ngôn ngữ cho trình cài đặt. Ngôn ngữ được áp dụng ngay.",
        "설치 프로그램에서 사용할 언어를 선택하세요.",
        "Supercalifragilisticexpialidocious",
    };
    for (const std::string &t : texts) {
        for (double w : {1.0, 20.0, 80.0, 200.0, 5000.0}) {
            int n = kv_text_fit(cr, t.c_str(), int(t.size()), w);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, int(t.size()));
            EXPECT_TRUE(on_boundary(t, n)) << t << " at " << w;
            std::string head = t.substr(0, std::size_t(n));
            // The space after the last word belongs to the returned bytes but may hang over the
            // edge, so it is removed before the width is compared.
            while (!head.empty() && head.back() == ' ')
                head.pop_back();
            // Half a unit of slack allows for rounding in the measurement.
            EXPECT_LE(kv_textw(cr, head.c_str()), w + 0.5) << t << " at " << w;
        }
        EXPECT_EQ(kv_text_fit(cr, t.c_str(), int(t.size()), 5000), int(t.size()));
        EXPECT_EQ(kv_text_fit(cr, t.c_str(), int(t.size()), 1.0), 0) << t;
    }
    // Words stay whole where the script has spaces.
    std::string s = "alpha beta gamma";
    // The width ends inside "beta", so the break must go back to the last space. The result is the
    // 6 bytes "alpha ", space included.
    int n = kv_text_fit(cr, s.c_str(), int(s.size()), kv_textw(cr, "alpha bet"));
    EXPECT_EQ(s.substr(0, std::size_t(n)), "alpha ");
    // Korean lines end between words where the line has a space.
    std::string ko = "모든 파티션이 포함됩니다";
    // One character of the third word would still fit here, but the line has to end at the space
    // before it.
    int k = kv_text_fit(cr, ko.c_str(), int(ko.size()), kv_textw(cr, "모든 파티션이 포"));
    EXPECT_EQ(ko.substr(0, std::size_t(k)), "모든 파티션이 ");
    std::string word = "파티션이포함됩니다";
    // Without a space to go back to, the break falls between characters, since otherwise nothing
    // would fit and the caller would make no progress. The extra 1 keeps rounding from pushing the
    // third character out.
    k = kv_text_fit(cr, word.c_str(), int(word.size()), kv_textw(cr, "파티션") + 1);
    EXPECT_EQ(word.substr(0, std::size_t(k)), "파티션") << "one long word still breaks";
    // len limits what is looked at.
    EXPECT_EQ(kv_text_fit(cr, s.c_str(), 5, 5000), 5);
    EXPECT_EQ(kv_text_fit(cr, s.c_str(), 0, 5000), 0);
}

TEST_F(Text, FitStopsBeforeInvalidBytes) {
    // Split in two literals because d, e and f are hex digits, which the compiler would read as
    // part of the \xff escape.
    std::string s = "abc\xff"
                    "def";
    // The count ends in front of the bad byte even though there is room for more: 3 for "abc"
    // here, and 2 for "ab" below, where the text stops after two bytes of a three-byte character.
    EXPECT_EQ(kv_text_fit(cr, s.c_str(), int(s.size()), 5000), 3);
    std::string cut = "ab\xe4\xb8"; // a character cut in half
    EXPECT_EQ(kv_text_fit(cr, cut.c_str(), int(cut.size()), 5000), 2);
}

// Two limits apply at once, the width in w and the buffer in size. Whichever bites first, the
// result must be terminated and valid UTF-8, even when the input is not.
TEST_F(Text, EllipsizeIsValidAndFits) {
    const std::vector<std::string> texts{
        "Everything on disk nvme0n1 (16.0 GiB) will be permanently erased",
        "磁碟 nvme0n1（16.0 GiB）上的所有資料都會被永久清除",
        "ข้อมูลทั้งหมดบนดิสก์ nvme0n1 (16.0 GiB) จะถูกลบอย่างถาวร",
        "Mọi dữ liệu trên ổ đĩa nvme0n1 (16.0 GiB) sẽ bị xóa vĩnh viễn",
        "bad \xff\xfe bytes in the middle of a long text",
    };
    for (const std::string &t : texts) {
        for (double w : {0.0, 10.0, 60.0, 150.0, 5000.0}) {
            // Size 1 has room for the terminator alone, and 4 for one three-byte character such as
            // the ellipsis plus the terminator.
            for (std::size_t size :
                 {std::size_t(1), std::size_t(4), std::size_t(12), std::size_t(512)}) {
                char out[512];
                // Filled with a non-zero byte so that a missing terminator shows: strnlen would
                // then return size and the assertion after it would fail.
                std::memset(out, 'X', sizeof out);
                kv_ellipsize(cr, t.c_str(), out, size, w);
                std::size_t len = strnlen(out, size);
                ASSERT_LT(len, size) << t;
                EXPECT_TRUE(g_utf8_validate(out, gssize(len), nullptr)) << t;
                // Widths of 0 and 10 are left out, as is a small buffer, where the byte limit and
                // not the width decides how much is kept.
                if (size == 512 && w >= 60) {
                    EXPECT_LE(kv_textw(cr, out), w + 0.5) << t << " " << out;
                }
            }
        }
        char out[512];
        // At 150 each of the five texts is too long, so the cut must be marked. The short text
        // further down fits and has to come back unchanged, with no ellipsis.
        kv_ellipsize(cr, t.c_str(), out, sizeof out, 150);
        EXPECT_TRUE(std::string(out).find("\u2026") != std::string::npos) << t;
    }
    char out[64];
    kv_ellipsize(cr, "short", out, sizeof out, 5000);
    EXPECT_STREQ(out, "short");
}

// ---- Page machine ----

class Pages : public ::testing::Test {
  protected:
    void SetUp() override {
        // Page changes are traced to the console and to a file under /tmp:
        // keep both away from the machine's when we can (as root).
        if (ts::is_root() && unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            // Comes after the new mount namespace and the switch to private propagation, so that
            // what is mounted here stays out of the rest of the system. If it fails, isolated
            // stays false and TearDown unmounts nothing.
            ASSERT_EQ(flow::private_tmp(dir.path(), "/dev/null"), "");
            isolated = true;
        }
        init_palette();
        kv_init("Noto Sans CJK TC", 0, "Yaru", 13);
        setenv("KAVRIN_INSTALLER_DATA", dir.path().c_str(), 1);
        // Language 2 is English. No translation file exists in dir, so the pages show the fallback
        // texts.
        set_lang(2);
        // Has to be set before scan_disks, which then fills in the demonstration table instead of
        // real disks. The tests below count on its rows: 0 and 1 unusable, 2 and 3 usable, 2
        // selected.
        fake = 1;
        shot_parts = -1;
        scan_disks();
        // These are globals of the program and keep what the previous test left in them. An
        // exit_code of -1 means that no exit has been asked for.
        checked = 0;
        hover_id = 0;
        exit_code = -1;
        go(PAGE_LANG);
    }
    // The process stays in its private namespace after the test, so the mounts are taken off again
    // before the next SetUp adds its own. MNT_DETACH lets that work even while a file there is
    // still open.
    void TearDown() override {
        unsetenv("KAVRIN_INSTALLER_DATA");
        if (isolated) {
            umount2("/dev/console", MNT_DETACH);
            umount2("/tmp", MNT_DETACH);
        }
    }
    // Jumps straight to a page without the keys that lead there. The page is set first because
    // default_focus depends on it, and the frame comes last so that the hit areas match the new
    // page.
    void go(int p) {
        page = p;
        focus_id = default_focus();
        frame();
    }
    // Draws a frame, as the main loop does after every event.
    void frame(int w = 1024, int h = 768) {
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t *cr = cairo_create(s);
        // Drawing is what registers the hit areas that clicks and the focus order work from. A
        // test that changes state by hand must draw again before it relies on them.
        draw_page(cr, w, h);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        // Cleared as after a real redraw, so that a 1 seen later comes from the event under test.
        dirty = 0;
    }
    void key(std::uint32_t sym, std::uint32_t mods = 0) {
        handle_key(sym, mods);
        frame();
    }
    // Goes through the centre of the area and handle_click, not through the id, so an area lying
    // on top would take the click as it would on screen. It returns right after the frame because
    // drawing has rebuilt the list being walked.
    void click(int id) {
        for (int i = 0; i < nhits; i++) {
            if (hits[i].id == id) {
                handle_click(hits[i].x + hits[i].w / 2.0, hits[i].y + hits[i].h / 2.0);
                frame();
                return;
            }
        }
        ADD_FAILURE() << "no hit area " << id;
    }
    bool isolated = false;
    // Replaces the table with two disks that can't be chosen and clears the selection. The focus
    // and hit areas still belong to the old table, so the caller sets the focus and draws a frame
    // afterwards.
    void no_usable_disks() {
        ndisks = 2;
        disks[0] = disk{"sda", "", "", 1ULL << 30, 2};
        disks[1] = disk{"sr0", "", "", 1ULL << 30, 1};
        sel = -1;
    }
    // Presses the same key several times and notes the focus after each press. The focus held at
    // the start is therefore not in the result, unless the cycle comes round to it.
    std::vector<int> tab_cycle(int steps, std::uint32_t sym = Tab, std::uint32_t mods = 0) {
        std::vector<int> seen;
        for (int i = 0; i < steps; i++) {
            key(sym, mods);
            seen.push_back(focus_id);
        }
        return seen;
    }
    ts::TempDir dir;
};

// The page is set without drawing, so the answer has to come from the state alone. The confirm
// page starts on "Back", which keeps a repeated Return from running on into the erase, and 0 on
// the install page means no focus.
TEST_F(Pages, DefaultFocus) {
    const std::vector<std::pair<int, int>> cases{
        {PAGE_LANG, ID_NEXT},         {PAGE_WELCOME, ID_NEXT}, {PAGE_DISK, ID_NEXT},
        {PAGE_CONFIRM, ID_BACK},      {PAGE_INSTALL, 0},       {PAGE_DONE, ID_RESTART},
        {PAGE_ERROR, ID_CHOOSE_AGAIN}};
    for (auto [p, want] : cases) {
        page = p;
        EXPECT_EQ(default_focus(), want) << p;
    }
    page = PAGE_DISK;
    // Without a selected disk "Next" is disabled, so the focus must start elsewhere.
    sel = -1;
    EXPECT_EQ(default_focus(), ID_BACK);
}

TEST_F(Pages, ForwardThroughTheWholeFlow) {
    key(Return);
    EXPECT_EQ(page, PAGE_WELCOME);
    key(Return);
    EXPECT_EQ(page, PAGE_DISK);
    EXPECT_EQ(sel, 2);
    key(Return);
    EXPECT_EQ(page, PAGE_CONFIRM);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(focus_id, ID_BACK);
    // "Erase and install" has no hit area until the box is ticked.
    EXPECT_EQ(tab_cycle(2), (std::vector<int>{ID_CONFIRM_BOX, ID_BACK}));
    // The cycle above ended on "Back", so one Tab reaches the box and Space ticks it. That adds
    // "Erase and install" to the cycle as a third stop.
    key(Tab);
    key(Space);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(tab_cycle(3), (std::vector<int>{ID_BACK, ID_ERASE, ID_CONFIRM_BOX}));
}

TEST_F(Pages, FocusOrderFollowsTheScreen) {
    // Language page: the fourteen buttons row by row, then the button row.
    std::vector<int> want;
    for (int i = 0; i < nlangs; i++)
        want.push_back(ID_LANG0 + i);
    want.push_back(ID_TEXT_INSTALLER);
    want.push_back(ID_NEXT);
    ASSERT_EQ(focus_id, ID_NEXT);
    // Sixteen presses are the 14 languages plus two buttons. The focus starts on "Next", the last
    // stop, so the first press also proves the wrap to the first language.
    EXPECT_EQ(tab_cycle(16), want);
    // Backwards with Shift+Tab and with ISO_Left_Tab.
    EXPECT_EQ(tab_cycle(2, Tab, KV_MOD_SHIFT), (std::vector<int>{ID_TEXT_INSTALLER, 23}));
    // 23 and 22 are the ids of the last two language buttons, ID_LANG0 + 13 and ID_LANG0 + 12.
    EXPECT_EQ(tab_cycle(1, IsoLeftTab), std::vector<int>{22});
    // With no focus, forward goes to the first and backward to the last.
    go(PAGE_WELCOME);
    focus_id = 0;
    focus_step(1);
    EXPECT_EQ(focus_id, ID_BACK);
    focus_id = 0;
    focus_step(-1);
    EXPECT_EQ(focus_id, ID_NEXT);
    EXPECT_EQ(tab_cycle(3), (std::vector<int>{ID_BACK, ID_TEXT_INSTALLER, ID_NEXT}));
}

TEST_F(Pages, DiskPageFocusCycle) {
    go(PAGE_DISK);
    // The disk list is a single stop, the selected row, although rows 2 and 3 are both usable.
    // Moving between rows is left to Up and Down.
    EXPECT_EQ(tab_cycle(4), (std::vector<int>{ID_DISK0 + 2, ID_BACK, ID_RESCAN, ID_NEXT}));
    EXPECT_EQ(tab_cycle(2, Tab, KV_MOD_SHIFT), (std::vector<int>{ID_RESCAN, ID_BACK}));
    // Left and Right move between places too.
    EXPECT_EQ(tab_cycle(1, Left), std::vector<int>{ID_DISK0 + 2});
    EXPECT_EQ(tab_cycle(1, Right), std::vector<int>{ID_BACK});
}

TEST_F(Pages, DiskPageWithoutUsableDisk) {
    go(PAGE_DISK);
    no_usable_disks();
    focus_id = default_focus();
    frame();
    EXPECT_EQ(focus_id, ID_BACK);
    EXPECT_EQ(tab_cycle(4), (std::vector<int>{ID_RESCAN, ID_BACK, ID_RESCAN, ID_BACK}));
    // "Next" is disabled: no hit area, and Return on the other buttons
    // never reaches the confirm page.
    for (int i = 0; i < nhits; i++)
        EXPECT_NE(hits[i].id, ID_NEXT);
    // Calls activate directly, past the missing hit area, to show that the action itself refuses
    // to go on without a disk.
    activate(ID_NEXT);
    EXPECT_EQ(page, PAGE_DISK);
    key(Down);
    EXPECT_EQ(sel, -1);
}

// Up and Down move the selection among usable rows only and stop at the ends without wrapping.
// When the selection moves, the focus goes to the row with it, and that decides what Space and
// Return do next.
TEST_F(Pages, DiskSelectionByKeysSkipsUnusable) {
    go(PAGE_DISK);
    ASSERT_EQ(sel, 2);
    key(Up); // vda and sda above are unusable
    EXPECT_EQ(sel, 2);
    key(Down);
    EXPECT_EQ(sel, 3);
    EXPECT_EQ(focus_id, ID_DISK0 + 3);
    key(Down);
    EXPECT_EQ(sel, 3);
    key(Space); // on a disk row space does nothing
    EXPECT_EQ(page, PAGE_DISK);
    key(Return); // on a disk row Return means "Next"
    EXPECT_EQ(page, PAGE_CONFIRM);
}

TEST_F(Pages, Clicks) {
    go(PAGE_DISK);
    // Unusable rows have ids of their own, so the click does land on an area but changes neither
    // selection nor focus.
    click(ID_UNUSABLE0 + 0); // a grey row
    EXPECT_EQ(sel, 2);
    EXPECT_EQ(focus_id, ID_NEXT);
    click(ID_DISK0 + 3);
    EXPECT_EQ(sel, 3);
    EXPECT_EQ(focus_id, ID_DISK0 + 3);
    click(ID_NEXT);
    EXPECT_EQ(page, PAGE_CONFIRM);
    click(ID_CONFIRM_BOX);
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(focus_id, ID_CONFIRM_BOX);
    click(ID_BACK);
    EXPECT_EQ(page, PAGE_DISK);
    // A click outside every area does nothing.
    handle_click(1, 1);
    EXPECT_EQ(page, PAGE_DISK);
    go(PAGE_LANG);
    click(ID_LANG0 + 5);
    EXPECT_EQ(lang, 5);
    EXPECT_EQ(focus_id, ID_LANG0 + 5);
}

TEST_F(Pages, HoverRedrawsOnlyOnChange) {
    const hit_area *next = nullptr;
    for (int i = 0; i < nhits; i++)
        if (hits[i].id == ID_NEXT)
            next = &hits[i];
    ASSERT_NE(next, nullptr);
    // Two units inside the corner, so that the later step of 1 to the right stays within the same
    // button.
    double x = next->x + 2, y = next->y + 2;
    handle_motion(x, y);
    EXPECT_EQ(hover_id, ID_NEXT);
    EXPECT_EQ(dirty, 1);
    // Reset by hand, without drawing a frame, so that the next event alone decides the value.
    dirty = 0;
    handle_motion(x + 1, y);
    EXPECT_EQ(dirty, 0);
    handle_leave();
    EXPECT_EQ(hover_id, 0);
    EXPECT_EQ(dirty, 1);
    dirty = 0;
    handle_leave();
    EXPECT_EQ(dirty, 0);
}

// The languages form a grid of two columns: Down adds 2 and Right adds 1. Six times Down goes from
// 0 to 12, a seventh stays there, and Right then reaches 13, the last. Moves beyond an edge are
// ignored, and each arrow changes the language at once.
TEST_F(Pages, LanguageKeys) {
    const std::vector<std::pair<std::vector<std::uint32_t>, int>> cases{
        {{Up}, 0},
        {{Left}, 0},
        {{Right}, 1},
        {{Down}, 2},
        {{Down, Down, Down, Down, Down, Down}, 12},
        {{Down, Down, Down, Down, Down, Down, Down}, 12},
        {{Down, Down, Down, Down, Down, Down, Right}, 13},
        {{Down, Down, Down, Down, Down, Down, Right, Right}, 13},
    };
    for (const auto &[keys, want] : cases) {
        // Done before go so that the page is drawn, and its focus set, with language 0 as the
        // starting point of each case.
        set_lang(0);
        go(PAGE_LANG);
        for (std::uint32_t k : keys)
            key(k);
        EXPECT_EQ(lang, want) << keys.size();
        EXPECT_EQ(page, PAGE_LANG);
    }
}

// Every row checks the page and the exit code together, because a key that ends the program leaves
// the page unchanged, and a key that changes the page must not set an exit code.
TEST_F(Pages, KeyTable) {
    struct Case {
        const char *name;
        int start;
        std::uint32_t sym;
        int want_page;
        int want_exit;
    };
    const std::vector<Case> cases{
        {"F2 on the language page", PAGE_LANG, F2, PAGE_LANG, EXIT_TEXT_INSTALLER},
        {"F2 on the welcome page", PAGE_WELCOME, F2, PAGE_WELCOME, EXIT_TEXT_INSTALLER},
        {"F2 on the error page", PAGE_ERROR, F2, PAGE_ERROR, EXIT_TEXT_INSTALLER},
        {"F2 on the disk page", PAGE_DISK, F2, PAGE_DISK, -1},
        {"F2 on the done page", PAGE_DONE, F2, PAGE_DONE, -1},
        {"Escape on the language page", PAGE_LANG, Escape, PAGE_LANG, -1},
        {"Escape on the welcome page", PAGE_WELCOME, Escape, PAGE_LANG, -1},
        {"Escape on the disk page", PAGE_DISK, Escape, PAGE_WELCOME, -1},
        {"Escape on the confirm page", PAGE_CONFIRM, Escape, PAGE_DISK, -1},
        {"Escape on the error page", PAGE_ERROR, Escape, PAGE_DISK, -1},
        {"Escape on the done page", PAGE_DONE, Escape, PAGE_DONE, -1},
        {"Return on the done page", PAGE_DONE, Return, PAGE_DONE, EXIT_RESTART},
        {"keypad Enter on the done page", PAGE_DONE, KpEnter, PAGE_DONE, EXIT_RESTART},
        {"space on the welcome page", PAGE_WELCOME, Space, PAGE_DISK, -1},
        {"F5 on the welcome page", PAGE_WELCOME, F5, PAGE_WELCOME, -1},
        {"keys on the install page", PAGE_INSTALL, Escape, PAGE_INSTALL, -1},
        {"F2 on the install page", PAGE_INSTALL, F2, PAGE_INSTALL, -1},
        {"Page_Down", PAGE_WELCOME, PageDown, PAGE_WELCOME, -1},
        {"a letter", PAGE_WELCOME, LetterA, PAGE_WELCOME, -1},
    };
    for (const Case &c : cases) {
        // Cleared for each row, or the code set by an F2 row would still be there for the next
        // one.
        exit_code = -1;
        go(c.start);
        key(c.sym);
        EXPECT_EQ(page, c.want_page) << c.name;
        EXPECT_EQ(exit_code, c.want_exit) << c.name;
    }
}

TEST_F(Pages, RedrawRequests) {
    go(PAGE_WELCOME);
    // Uses handle_key directly, since the key helper draws a frame and would clear dirty before it
    // could be read.
    handle_key(LetterA, 0);
    EXPECT_EQ(dirty, 0) << "an unknown key cancels the redraw";
    // Page_Down changes nothing on this page, as the key table shows, but it still asks for a
    // redraw, unlike the letter.
    handle_key(PageDown, 0);
    EXPECT_EQ(dirty, 1);
    frame();
    go(PAGE_INSTALL);
    handle_key(Return, 0);
    EXPECT_EQ(dirty, 1) << "the install page redraws but ignores the key";
    EXPECT_EQ(page, PAGE_INSTALL);
}

TEST_F(Pages, EnterWithoutFocusTakesTheDefault) {
    go(PAGE_DONE);
    // 0 stands for no focus. Return then acts on the page's default button, here the restart,
    // instead of doing nothing.
    focus_id = 0;
    key(Return);
    EXPECT_EQ(exit_code, EXIT_RESTART);
    exit_code = -1;
    go(PAGE_DONE);
    click(ID_POWER_OFF);
    EXPECT_EQ(exit_code, EXIT_POWER_OFF);
}

TEST_F(Pages, ChooseDiskAgainUnticksAndRescans) {
    go(PAGE_ERROR);
    // Set to values that differ from those expected afterwards, so that the test sees both being
    // reset and not merely left alone.
    checked = 1;
    sel = 3;
    key(Return);
    EXPECT_EQ(page, PAGE_DISK);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(sel, 2) << "the demonstration table selects its third disk again";
}

// Checks the two conditions one at a time: first a usable disk without the tick, then the tick
// with a disk that can't be used. activate is called directly because the unticked button has no
// area to click.
TEST_F(Pages, EraseNeedsTheTick) {
    go(PAGE_CONFIRM);
    activate(ID_ERASE);
    EXPECT_EQ(page, PAGE_CONFIRM);
    checked = 1;
    sel = 0; // unusable
    activate(ID_ERASE);
    EXPECT_EQ(page, PAGE_CONFIRM);
}

TEST(Geometry, ScaleClamps) {
    // The values follow the smaller of w / 1000 and h / 720, held between 0.7 and 1.8. For 1920 by
    // 1080 that is min(1.92, 1.5) = 1.5, while 3840 by 2160 gives 3.0 and is cut to 1.8.
    const std::vector<std::tuple<int, int, double>> cases{
        {700, 500, 0.7},   {1000, 720, 1.0}, {1024, 768, 1.024}, {1920, 1080, 1.5},
        {3840, 2160, 1.8}, {1, 1, 0.7},      {10000, 500, 0.7},  {640, 10000, 0.7},
    };
    for (auto [w, h, k] : cases)
        EXPECT_DOUBLE_EQ(scale_for(w, h), k) << w << "x" << h;
    // Narrow windows keep K at 0.7 and use 96 % of the width.
    frame_geom g = frame_for(600, 800);
    // 96 % of 600 is 576.
    EXPECT_DOUBLE_EQ(g.card_w, 576);
}

TEST(HitAreas, LastAddedWins) {
    // The list is global and may still hold the areas of the last page drawn.
    nhits = 0;
    hit(1, 1, 0, 0, 100, 100);
    hit(2, 0, 50, 50, 10, 10);
    EXPECT_EQ(hit_at(55, 55), 2);
    // An area covers x up to but not including x + w. The small one spans 50 to 59, so 60 already
    // belongs to the large one beneath, and 100 is outside both.
    EXPECT_EQ(hit_at(60, 60), 1) << "right and bottom edges are outside";
    EXPECT_EQ(hit_at(0, 0), 1);
    EXPECT_EQ(hit_at(100, 5), 0);
    EXPECT_EQ(hit_at(-1, 5), 0);
    // More areas than the table can take: the count must stop at max_hits and the surplus be
    // dropped.
    for (int i = 0; i < 200; i++)
        hit(100 + i, 0, 0, 0, 1, 1);
    EXPECT_EQ(nhits, max_hits);
}

} // namespace

namespace {

// The first-frame file holds the time of that frame; a link found at its
// path is left alone, as is what it points to.
TEST(FirstFrame, UpFileWrittenAndLinksNotFollowed) {
    ts::TempDir dir;
    // up_path is a global buffer, so its old value is kept and put back at the end of the test.
    std::string saved = up_path;
    std::snprintf(up_path, sizeof up_path, "%s", dir.file("up").c_str());
    // Read before the write, so the time in the file can't be smaller. A missing file reads as ""
    // and then as 0, which fails the same comparison.
    std::int64_t before = now_ms();
    write_up_file();
    std::string up = ts::read_file(dir.file("up")).value_or("");
    EXPECT_GE(std::atol(up.c_str()), before);
    // Turning the number back into text and comparing the whole file shows that it holds plain
    // digits and one newline, with nothing before or after.
    EXPECT_EQ(up, std::to_string(std::atol(up.c_str())) + "\n");

    ASSERT_TRUE(ts::write_file(dir.file("target"), "keep\n"));
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    std::snprintf(up_path, sizeof up_path, "%s", dir.file("link").c_str());
    write_up_file();
    // A write that followed the link would have replaced this text with a time.
    EXPECT_EQ(ts::read_file(dir.file("target")).value_or(""), "keep\n");
    std::snprintf(up_path, sizeof up_path, "%s", saved.c_str());
}

} // namespace
