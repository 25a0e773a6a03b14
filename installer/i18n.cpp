// Languages and translations. Traditional Chinese and English are written
// in the program; every other language maps the Chinese text to its own in
// a tab-separated file, and a text missing there falls back to English.
#include "i18n.h"
#include "installer.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const lang_info langs[nlangs] = {
    {"zh_TW", "繁體中文", "Noto Sans CJK TC"}, {"zh_CN", "简体中文", "Noto Sans CJK SC"},
    {"en", "English", "Noto Sans CJK SC"},     {"ja", "日本語", "Noto Sans CJK JP"},
    {"ko", "한국어", "Noto Sans CJK KR"},      {"de", "Deutsch", "Noto Sans CJK SC"},
    {"es", "Español", "Noto Sans CJK SC"},     {"fr", "Français", "Noto Sans CJK SC"},
    {"it", "Italiano", "Noto Sans CJK SC"},    {"pt_BR", "Português (Brasil)", "Noto Sans CJK SC"},
    {"ru", "Русский", "Noto Sans CJK SC"},     {"id", "Bahasa Indonesia", "Noto Sans CJK SC"},
    {"th", "ภาษาไทย", "Noto Sans CJK SC"},     {"vi", "Tiếng Việt", "Noto Sans CJK SC"},
};

int lang = 0;

namespace {

std::vector<tr_entry> trs;

// Widths and precisions of a translation's conversions have at most this
// many digits.
constexpr std::size_t max_width_digits = 3;

bool trcmp(const tr_entry &a, const tr_entry &b) {
    return a.key < b.key;
}

const char *data_dir() {
    const char *d = std::getenv("KAVRIN_INSTALLER_DATA");
    return d && *d ? d : "/usr/share/kavrin-installer";
}

} // namespace

bool conversions(std::string_view s, std::string *sig) {
    sig->clear();
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%')
            continue;
        if (++i >= s.size())
            return false;
        if (s[i] == '%')
            continue;
        while (i < s.size() && std::strchr("-+ #0'", s[i]))
            i++;
        // Widths and precisions taken from the arguments, and numbered
        // arguments, would let a translation read arguments the program
        // never passed.
        // A width or precision in the millions would have every frame pad
        // a text of that size.
        auto digits = [&] {
            std::size_t from = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9')
                i++;
            return i - from <= max_width_digits;
        };
        if (!digits())
            return false;
        if (i < s.size() && s[i] == '.') {
            i++;
            if (!digits())
                return false;
        }
        std::size_t len_start = i;
        while (i < s.size() && std::strchr("hljztLq", s[i]))
            i++;
        if (i >= s.size() || !std::strchr("diouxXeEfFgGaAcsp", s[i]))
            return false;
        sig->append(s.substr(len_start, i + 1 - len_start));
        sig->push_back(',');
    }
    return true;
}

tr_parse_result tr_parse(std::string_view file, std::vector<tr_entry> *out) {
    tr_parse_result res;
    std::size_t pos = 0;
    int lineno = 0;
    while (pos < file.size()) {
        std::size_t nl = file.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? file.size() : nl;
        std::string_view line = file.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? file.size() : nl + 1;
        lineno++;
        // A line is read up to tr_line_max characters; the rest of an
        // over-long line is dropped rather than read as a line of its own.
        if (line.size() > tr_line_max)
            line = line.substr(0, tr_line_max);
        std::size_t cut = line.find_first_of("\r\n");
        if (cut != std::string_view::npos)
            line = line.substr(0, cut);
        if (line.empty() || line[0] == '#')
            continue;
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab + 1 >= line.size())
            continue;
        std::string_view key = line.substr(0, tab);
        std::string_view text = line.substr(tab + 1);
        std::string ksig, tsig;
        bool ok = g_utf8_validate(key.data(), gssize(key.size()), nullptr) &&
                  g_utf8_validate(text.data(), gssize(text.size()), nullptr) &&
                  key.find('\0') == std::string_view::npos &&
                  text.find('\0') == std::string_view::npos;
        if (ok)
            ok = conversions(key, &ksig) && conversions(text, &tsig) && ksig == tsig;
        if (!ok) {
            if (res.rejected == 0)
                res.first_rejected_line = lineno;
            res.rejected++;
            continue;
        }
        out->push_back(tr_entry{std::string(key), std::string(text)});
    }
    return res;
}

void tr_load(const char *code) {
    trs.clear();
    trs.shrink_to_fit();
    if (!code || std::strcmp(code, "zh_TW") == 0)
        return;
    char path[tr_path_max + 1];
    std::snprintf(path, sizeof path, "%s/i18n/%s.tsv", data_dir(), code);
    FILE *f = std::fopen(path, "re");
    if (!f)
        return;
    std::string file;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        file.append(buf, n);
    std::fclose(f);
    trs.reserve(128);
    tr_parse_result r = tr_parse(file, &trs);
    if (r.rejected > 0)
        std::fprintf(stderr,
                     "kavrin-installer: %s: %d line(s) from line %d on are not valid UTF-8 or do "
                     "not keep the original's conversions; those texts stay in English\n",
                     path, r.rejected, r.first_rejected_line);
    std::stable_sort(trs.begin(), trs.end(), trcmp);
}

const char *tr2(const char *zh, const char *en) {
    if (!trs.empty()) {
        auto it = std::lower_bound(trs.begin(), trs.end(), zh,
                                   [](const tr_entry &e, const char *k) { return e.key < k; });
        if (it != trs.end() && it->key == zh)
            return it->text.c_str();
    }
    return lang == 0 ? zh : en;
}

void set_lang(int i) {
    if (i < 0 || i >= nlangs)
        return;
    lang = i;
    tr_load(langs[i].code);
    kv_family = langs[i].font;
}

int lang_from_env() {
    const char *v = std::getenv("KAVRIN_INSTALLER_LANG");
    if (!v)
        return 0;
    for (int i = 0; i < nlangs; i++)
        if (std::strcmp(v, langs[i].code) == 0)
            return i;
    return 0;
}

std::size_t tr_count() {
    return trs.size();
}
