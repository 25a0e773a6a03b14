// kavrin-installer's command line, hit-list mode and screenshot mode, run as
// the built program. Hit areas are checked against the layout rules; the
// pictures only in regions and colours the layout fixes, since glyphs
// depend on the font build.
#include "testsupport.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char usage[] = "usage: kavrin-installer [--shot DIR]\n";

struct Hit {
    int id, x, y, w, h;
};

ts::RunResult installer(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ts::RunOptions o;
    o.args = {ts::program("kavrin-installer")};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::move(env);
    // Normal mode must not find the desktop this test runs in.
    o.env.push_back("WAYLAND_DISPLAY=kavrin-test-no-such-display");
    o.env.push_back("KAVRIN_INSTALLER_DATA=" + ts::source_dir() + "/installer");
    o.timeout_ms = 120000;
    return ts::run(o);
}

std::vector<Hit> parse_hits(const std::string &out) {
    std::vector<Hit> hits;
    std::istringstream in(out);
    Hit h;
    while (in >> h.id >> h.x >> h.y >> h.w >> h.h)
        hits.push_back(h);
    return hits;
}

// The frame's geometry, worked out again from the layout rules.
struct Layout {
    double K, card_x, card_y, card_w, card_h, X, W, B, row_y;
};
Layout layout(int w, int h) {
    Layout l;
    l.K = std::clamp(std::min(w / 1000.0, h / 720.0), 0.7, 1.8);
    l.card_w = std::min(860 * l.K, 0.96 * w);
    l.card_h = std::min(660 * l.K, 0.96 * h);
    l.card_x = (w - l.card_w) / 2;
    l.card_y = (h - l.card_h) / 2;
    l.X = l.card_x + 40 * l.K;
    l.W = l.card_w - 80 * l.K;
    l.B = l.card_y + 146 * l.K;
    l.row_y = l.card_y + l.card_h - 78 * l.K;
    return l;
}

const Hit *find(const std::vector<Hit> &hits, int id) {
    for (const Hit &h : hits)
        if (h.id == id)
            return &h;
    return nullptr;
}

// Rounded positions may be off by one pixel against the exact value.
#define EXPECT_PX(got, want) EXPECT_NEAR(double(got), (want), 1.01)

const std::string two_disks = "sda:68719476736:0,nvme0n1:17179869184:0";

TEST(CommandLine, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        bool message;
    };
    const std::vector<Case> cases{
        {{"--bogus"}, true},
        {{"--shot"}, true},
        {{"--fake-disks", "extra"}, true},
        {{"--shot", "/tmp", "800", "600", "x"}, true},
        {{"--shot", "/tmp", "0", "600"}, true},
        {{"--shot", "/tmp", "800", "99999"}, true},
        {{"--hits"}, false},
        {{"--hits", "1024", "768", "0", "0", "0", "-1"}, false},
        {{"--hits", "1024", "768", "0", "0", "0", "-1", "sda:100"}, false},
        {{"--hits", "1024", "768", "0", "0", "0", "0", "sda:100:0,sdb"}, false},
        {{"--hits", "1024", "768", "7", "0", "0", "-1", ""}, false},
        {{"--hits", "1024", "768", "-1", "0", "0", "-1", ""}, false},
        {{"--hits", "0", "768", "0", "0", "0", "-1", ""}, false},
        {{"--hits", "wide", "768", "0", "0", "0", "-1", ""}, false},
        {{"--hits", "1024", "768", "0", "0", "0", "-1", "", "many"}, false},
    };
    for (const Case &c : cases) {
        ts::RunResult r = installer(c.args);
        EXPECT_EQ(r.status, 64) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.message ? usage : "") << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, NoCompositor) {
    ts::TempDir runtime;
    ts::RunResult r = installer({}, {"XDG_RUNTIME_DIR=" + runtime.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavrin-installer: no Wayland compositor with layer-shell\n");
}

// The disk page with SEL 0 and two disks, one of them the boot medium.
TEST(HitList, DiskRowsAndButtons) {
    ts::RunResult r =
        installer({"--hits", "1024", "768", "2", "2", "0", "0", "sda:68719476736:0,sr0:1000:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Hit> hits = parse_hits(r.out);
    for (int id : {30, 61, 1, 2, 4})
        EXPECT_NE(find(hits, id), nullptr) << id;
    EXPECT_EQ(find(hits, 31), nullptr);
    EXPECT_EQ(find(hits, 60), nullptr);
}

// Buttons: 46 high on the button row; the right one ends at the content's
// right edge, the left one starts at its left edge, a third one 14 right of
// the second; each at least its minimum width.
void check_buttons(const std::vector<Hit> &hits, const Layout &l, int left, double left_min,
                   int third, double third_min, int right, double right_min,
                   const std::string &what) {
    auto row = [&](const Hit *h, double min) {
        EXPECT_PX(h->y, l.row_y) << what;
        EXPECT_PX(h->h, 46 * l.K) << what;
        EXPECT_GE(h->w + 1, min * l.K) << what;
    };
    const Hit *lh = left ? find(hits, left) : nullptr;
    if (left) {
        ASSERT_NE(lh, nullptr) << what << " id " << left;
        row(lh, left_min);
        EXPECT_PX(lh->x, l.X) << what;
    }
    if (third) {
        const Hit *th = find(hits, third);
        ASSERT_NE(th, nullptr) << what << " id " << third;
        row(th, third_min);
        EXPECT_NEAR(th->x, lh->x + lh->w + 14 * l.K, 2.01) << what;
    }
    if (right) {
        const Hit *rh = find(hits, right);
        ASSERT_NE(rh, nullptr) << what << " id " << right;
        row(rh, right_min);
        EXPECT_NEAR(rh->x + rh->w, l.X + l.W, 2.01) << what;
    }
}

TEST(HitList, LayoutAtEverySize) {
    const std::vector<std::pair<int, int>> sizes{
        {700, 500}, {1024, 768}, {1920, 1080}, {3840, 2160}};
    for (auto [w, h] : sizes) {
        Layout l = layout(w, h);
        std::string size = std::to_string(w) + "x" + std::to_string(h);
        auto hits_of = [&](int page, int checked, int sel) {
            ts::RunResult r =
                installer({"--hits", std::to_string(w), std::to_string(h), std::to_string(page),
                           "2", std::to_string(checked), std::to_string(sel), two_disks, "2"});
            EXPECT_EQ(r.status, 0) << r.err;
            return parse_hits(r.out);
        };

        std::vector<Hit> lang = hits_of(0, 0, -1);
        ASSERT_EQ(lang.size(), 16u) << size;
        double bw = (l.W - 12 * l.K) / 2;
        for (int i = 0; i < 14; i++) {
            const Hit &b = lang[std::size_t(i)];
            EXPECT_EQ(b.id, 10 + i) << size;
            EXPECT_PX(b.x, l.X + (i % 2) * (bw + 12 * l.K)) << size << " lang " << i;
            EXPECT_PX(b.y, l.B + 6 * l.K + (i / 2) * 50 * l.K) << size << " lang " << i;
            EXPECT_PX(b.w, bw) << size;
            EXPECT_PX(b.h, 40 * l.K) << size;
        }
        check_buttons(lang, l, 3, 200, 0, 0, 1, 160, size + " page 0");
        check_buttons(hits_of(1, 0, -1), l, 2, 120, 3, 200, 1, 160, size + " page 1");

        std::vector<Hit> disk = hits_of(2, 0, 1);
        check_buttons(disk, l, 2, 120, 4, 150, 1, 160, size + " page 2");
        const Hit *row = find(disk, 30);
        ASSERT_NE(row, nullptr) << size;
        EXPECT_PX(row->x, l.X) << size;
        EXPECT_PX(row->y, l.B) << size;
        EXPECT_PX(row->w, l.W) << size;
        // Without a selection "Next" is disabled and has no area.
        EXPECT_EQ(find(hits_of(2, 0, -1), 1), nullptr) << size;

        std::vector<Hit> confirm = hits_of(3, 1, 1);
        check_buttons(confirm, l, 2, 140, 0, 0, 6, 240, size + " page 3");
        const Hit *box = find(confirm, 5);
        ASSERT_NE(box, nullptr) << size;
        EXPECT_PX(box->x, l.X) << size;
        EXPECT_PX(box->w, l.W) << size;
        EXPECT_GE(box->h + 1, 44 * l.K) << size;
        EXPECT_GT(box->y, l.B + 100 * l.K) << size << ": the row lies under the panel";
        EXPECT_LT(box->y + box->h, l.row_y) << size;
        EXPECT_EQ(find(hits_of(3, 0, 1), 6), nullptr) << size << ": unticked";

        EXPECT_TRUE(hits_of(4, 0, 1).empty()) << size;
        check_buttons(hits_of(5, 0, 1), l, 8, 160, 0, 0, 7, 200, size + " page 5");
        check_buttons(hits_of(6, 0, 1), l, 3, 200, 7, 130, 9, 200, size + " page 6");
    }
}

TEST(HitList, ExtremeSizesAndValues) {
    const std::vector<std::vector<std::string>> cases{
        {"--hits", "1", "1", "3", "0", "1", "0", two_disks},
        {"--hits", "10000", "10000", "0", "13", "0", "-1", ""},
        // Out-of-range language and selection are ignored.
        {"--hits", "1024", "768", "3", "99", "1", "57", two_disks},
        {"--hits", "1024", "768", "2", "-5", "0", "-9", ""},
        // More than sixteen disks: the first sixteen are kept.
        {"--hits", "1024", "768", "2", "2", "0", "0",
         "a:1:0,b:1:0,c:1:0,d:1:0,e:1:0,f:1:0,g:1:0,h:1:0,i:1:0,j:1:0,k:1:0,l:1:0,m:1:0,n:1:0,"
         "o:1:0,p:1:0,q:1:0,r:1:0"},
        // A name of any length is cut, not taken for a broken item.
        {"--hits", "1024", "768", "2", "2", "0", "0", std::string(300, 'n') + ":68719476736:0"},
    };
    for (const auto &args : cases) {
        ts::RunResult r = installer(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_FALSE(parse_hits(r.out).empty() && args[4] != "4") << testing::PrintToString(args);
    }
}

// ---- Screenshot mode ----

struct Png {
    cairo_surface_t *s = nullptr;
    explicit Png(const std::string &path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(s); }
    bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
    int w() const { return cairo_image_surface_get_width(s); }
    int h() const { return cairo_image_surface_get_height(s); }
    std::uint32_t rgb(double x, double y) const {
        auto *row = cairo_image_surface_get_data(s) +
                    std::ptrdiff_t(int(y)) * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const std::uint32_t *>(row)[int(x)] & 0xFFFFFF;
    }
};

bool near_colour(std::uint32_t a, std::uint32_t b, int tol = 3) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tol)
            return false;
    return true;
}

std::string hex(std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06X", c);
    return buf;
}

const char *const codes[14] = {"zh_TW", "zh_CN", "en",    "ja", "ko", "de", "es",
                               "fr",    "it",    "pt_BR", "ru", "id", "th", "vi"};
const char *const suffixes[7] = {"1-lang",     "2-welcome", "3-disk", "4-confirm",
                                 "5-progress", "6-done",    "7-error"};

TEST(Screenshots, AllPagesInAllLanguages) {
    ts::TempDir out;
    ts::RunResult r = installer({"--shot", out.path(), "800", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    int files = 0;
    DIR *d = opendir(out.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 98);

    Layout l = layout(800, 600);
    for (const char *code : codes) {
        for (int p = 0; p < 7; p++) {
            std::string name = std::string(code) + "-" + suffixes[p];
            Png png(out.file(name + ".png"));
            ASSERT_TRUE(png.ok()) << name;
            EXPECT_EQ(png.w(), 800) << name;
            EXPECT_EQ(png.h(), 600) << name;
            // Step bar: segments up to the page's step in the accent colour,
            // on the error page the fifth in danger red.
            int step = p == 6 ? 4 : p;
            for (int s = 0; s < 6; s++) {
                std::uint32_t want = s <= step ? 0x0A64D8 : 0xE5E5EA;
                if (p == 6 && s == 4)
                    want = 0xD0261C;
                std::uint32_t got = png.rgb(l.X + s * 40 * l.K + 17 * l.K, l.card_y + 33 * l.K);
                EXPECT_TRUE(near_colour(got, want)) << name << " segment " << s << ": " << hex(got);
            }
            // The card is white at 0.9 over the background.
            std::uint32_t card = png.rgb(l.card_x + 10, l.card_y + l.card_h / 2);
            EXPECT_GE(card & 0xFF, 0xE8u) << name << ": " << hex(card);
            // Outside the card the background gradient shows.
            EXPECT_FALSE(near_colour(png.rgb(2, 300), card, 40)) << name;
        }
    }
    // The current language's button on the language page is accent filled.
    for (int i = 0; i < 14; i++) {
        Png lang(out.file(std::string(codes[i]) + "-1-lang.png"));
        double bw = (l.W - 12 * l.K) / 2;
        double x = l.X + (i % 2) * (bw + 12 * l.K) + 4 * l.K;
        double y = l.B + 6 * l.K + (i / 2) * 50 * l.K + 20 * l.K;
        EXPECT_TRUE(near_colour(lang.rgb(x, y), 0x0A64D8))
            << codes[i] << ": " << hex(lang.rgb(x, y));
        // Another language's button is not.
        int other = i == 0 ? 1 : 0;
        double ox = l.X + (other % 2) * (bw + 12 * l.K) + 4 * l.K;
        double oy = l.B + 6 * l.K + (other / 2) * 50 * l.K + 20 * l.K;
        EXPECT_FALSE(near_colour(lang.rgb(ox, oy), 0x0A64D8)) << codes[i];
        // "Next" is a primary button; the ticked box on the confirm page
        // and "Erase and install" are danger red.
        EXPECT_TRUE(near_colour(lang.rgb(l.X + l.W - 6 * l.K, l.row_y + 23 * l.K), 0x0A64D8))
            << codes[i];
        Png confirm(out.file(std::string(codes[i]) + "-4-confirm.png"));
        EXPECT_TRUE(near_colour(confirm.rgb(l.X + l.W - 6 * l.K, l.row_y + 23 * l.K), 0xD0261C))
            << codes[i];
    }
}

TEST(Screenshots, DefaultSizeAndUnwritableDirectory) {
    ts::TempDir out;
    ts::RunResult r = installer({"--fake-disks", "--shot", out.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    Png png(out.file("en-3-disk.png"));
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.w(), 1024);
    EXPECT_EQ(png.h(), 768);
    // A directory that does not exist yet is made.
    r = installer({"--shot", out.file("new"), "320", "240"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Png(out.file("new/vi-7-error.png")).ok());
    // A picture that cannot be written is not reported.
    r = installer({"--shot", out.file("missing/dir"), "320", "240"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// A translation that is broken in every way a file can be still leaves a
// working program: its bad lines fall back to English, with a note.
TEST(Screenshots, BrokenTranslationFile) {
    ts::TempDir data;
    ASSERT_EQ(mkdir(data.file("i18n").c_str(), 0755), 0);
    std::string bad = "下一步\tWeiter\n"
                      "磁碟 %s（%s）上的所有資料都會被永久清除\t%s %s %s %s %n\n"
                      "共花了 %ld 分 %ld 秒。\t%s\n"
                      "容量太小：安裝至少需要 %s\t\xff\xfe %s\n"
                      "安裝程式意外結束（代碼 %d）。\t%*d\n" +
                      std::string(10000, 'z') + "\t" + std::string(10000, '%') + "\n";
    ASSERT_TRUE(ts::write_file(data.file("i18n/de.tsv"), bad));
    ts::TempDir out;
    ts::RunOptions o;
    o.args = {ts::program("kavrin-installer"), "--shot", out.path(), "640", "480"};
    o.env = {"KAVRIN_INSTALLER_DATA=" + data.path()};
    ts::RunResult r = ts::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kavrin-installer: " + data.path() + "/i18n/de.tsv: 4 line(s)"),
              std::string::npos)
        << r.err;
    Png png(out.file("de-4-confirm.png"));
    EXPECT_TRUE(png.ok());
}

} // namespace
