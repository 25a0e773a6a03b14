// The disk list as the installer draws it, read back through the hit-list
// mode: which rows are shown for a selection, their ids, and the row
// geometry (56 high, 64 apart, as many as fit above the button row).
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct area {
    int id, x, y, w, h;
};

std::vector<area> hits(int w, int h, int sel, const std::string &disks) {
    ts::RunResult r = ts::run({ts::program("kavrin-installer"), "--hits", std::to_string(w),
                               std::to_string(h), "2", "2", "0", std::to_string(sel), disks});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<area> v;
    std::istringstream in(r.out);
    area a;
    while (in >> a.id >> a.x >> a.y >> a.w >> a.h)
        v.push_back(a);
    return v;
}

double scale(int w, int h) {
    return std::clamp(std::min(w / 1000.0, h / 720.0), 0.7, 1.8);
}

// Ten disks of 20 GB, the ninth the boot medium.
std::string ten_disks() {
    std::string s;
    for (char c = 'a'; c <= 'j'; ++c)
        s +=
            std::string(s.empty() ? "" : ",") + "sd" + c + ":20000000000:" + (c == 'i' ? "1" : "0");
    return s;
}

struct list_case {
    const char *name;
    int w, h, sel;
    std::string disks;
    // The row ids from the top, or empty to take them from the rule.
    std::vector<int> rows;
    int first_shown; // index of the first row when the rule decides
};

TEST(DiskList, RowsShownForTheSelection) {
    const list_case cases[] = {
        {"three kinds", 1024, 768, 0, "sda:20000000000:0,sr0:1000:1,sdb:1000:2", {30, 61, 62}, 0},
        {"top of ten", 1024, 768, 0, ten_disks(), {}, 0},
        {"bottom of ten", 1024, 768, 9, ten_disks(), {}, -1},
        {"bottom of ten, small window", 700, 500, 9, ten_disks(), {}, -1},
        {"bottom of ten, large window", 1920, 1080, 9, ten_disks(), {}, -1},
        {"nothing selected", 1024, 768, -1, ten_disks(), {}, 0},
    };
    for (const list_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<area> all = hits(c.w, c.h, c.sel, c.disks);
        std::vector<area> rows;
        const area *next = nullptr, *back = nullptr;
        for (const area &a : all) {
            if (a.id >= 30)
                rows.push_back(a);
            if (a.id == 1)
                next = &a;
            if (a.id == 2)
                back = &a;
        }
        ASSERT_FALSE(rows.empty());
        ASSERT_NE(back, nullptr);
        double K = scale(c.w, c.h);
        // The list ends 40 above the button row; as many rows as fit.
        double area_h = back->y - 40 * K - rows[0].y;
        int visible = std::max(1, static_cast<int>((area_h - 10 * K) / (64 * K)));
        std::vector<int> want = c.rows;
        if (want.empty()) {
            int first = c.first_shown >= 0 ? c.first_shown : c.sel - visible + 1;
            for (int i = first; i < first + visible && i < 10; ++i)
                want.push_back((i == 8 ? 60 : 30) + i);
        }
        std::vector<int> got;
        for (const area &a : rows)
            got.push_back(a.id);
        EXPECT_EQ(got, want);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_LE(std::abs(rows[i].h - 56 * K), 1.0) << i;
            EXPECT_EQ(rows[i].x, rows[0].x) << i;
            EXPECT_EQ(rows[i].w, rows[0].w) << i;
            if (i > 0) {
                EXPECT_LE(std::abs(rows[i].y - rows[i - 1].y - 64 * K), 1.0) << i;
            }
        }
        // "Next" is there exactly when a usable disk is selected.
        EXPECT_EQ(next != nullptr, c.sel >= 0 && c.sel != 8);
    }
}

TEST(DiskList, NoDisksNoRows) {
    std::vector<area> all = hits(1024, 768, -1, "");
    for (const area &a : all) {
        EXPECT_LT(a.id, 30);
        EXPECT_NE(a.id, 1);
    }
}

} // namespace
