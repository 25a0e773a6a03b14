// The progress model of the install page.
#include "progress.h"

#include "backend.h"
#include "installer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first percentage of each stage after the first.
constexpr int stage_start[nstages] = {0, 3, 75, 80, 96};
// During the copy the bar runs from 3 % to 75 %.
constexpr double copy_from = 3, copy_span = 72;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

const char *skip_space(const char *s) {
    while (is_space(*s))
        ++s;
    return s;
}

// One "%ld" as the C library's scanner reads it, saturating instead of
// overflowing; false when no number is there.
bool scan_long(const char *&s, long &v) {
    // strtol skips the leading white space itself.
    char *end = nullptr;
    v = std::strtol(s, &end, 10);
    if (end == s)
        return false;
    s = end;
    return true;
}

// A literal word of the pattern, after any white space.
bool scan_word(const char *&s, const char *word) {
    s = skip_space(s);
    std::size_t n = std::strlen(word);
    if (std::strncmp(s, word, n) != 0)
        return false;
    s += n;
    return true;
}

} // namespace

int stage_of(int pct) {
    int s = 0;
    for (int i = 1; i < nstages; ++i) {
        if (pct >= stage_start[i])
            s = i;
    }
    return s;
}

const char *stage_name(int i) {
    switch (i) {
    case 0:
        return tr2("驗證安裝資料", "Verifying the installer data");
    case 1:
        return tr2("寫入系統映像", "Writing the system image");
    case 2:
        return tr2("擴充分割表", "Growing the partition table");
    case 3:
        return tr2("檢查並擴充檔案系統", "Checking and growing the file system");
    case 4:
        return tr2("寫入並完成", "Flushing and finishing");
    default:
        return "";
    }
}

double bar_value(int pct, double frac) {
    double v = stage_of(pct) == 1 && frac > 0 ? copy_from + copy_span * frac : pct;
    return v > 100 ? 100 : v;
}

bool parse_writing(const char *text, long &written, long &total) {
    // The pattern's first word is matched where the text begins.
    if (std::strncmp(text, "writing:", 8) != 0)
        return false;
    const char *s = text + 8;
    return scan_long(s, written) && scan_word(s, "of") && scan_long(s, total);
}

void progress_subtitle(char *out, std::size_t size) {
    long a = 0, b = 0;
    if (parse_writing(prog_text, a, b)) {
        std::snprintf(out, size, tr2("已寫入 %ld MiB／共 %ld MiB", "Written %ld MiB of %ld MiB"), a,
                      b);
        return;
    }
    std::snprintf(out, size, "%s", stage_name(stage_of(prog_pct)));
}

long elapsed_s(std::int64_t start_ms, std::int64_t now) {
    std::int64_t d = now - start_ms;
    return d > 0 ? static_cast<long>(d / 1000) : 0;
}

void elapsed_text(char *out, std::size_t size, std::int64_t now) {
    long s = elapsed_s(t_start_ms, now);
    std::snprintf(out, size, tr2("已用時間 %ld:%02ld", "Elapsed %ld:%02ld"), s / 60, s % 60);
}

void duration_text(char *out, std::size_t size, std::int64_t now) {
    long s = child_done ? elapsed_s(t_start_ms, now) : 0;
    std::snprintf(out, size, tr2("共花了 %ld 分 %ld 秒。", "It took %ld min %ld s."), s / 60,
                  s % 60);
}
