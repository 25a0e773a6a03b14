// Text and shapes: one pango context and one layout serve every call, so a
// frame pays for shaping only, not for setting up pango again per text.
#include "kavrin.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

const char *kv_family = "Sans";

namespace {

struct text_state {
    PangoContext *ctx = nullptr;
    PangoLayout *layout = nullptr;
    PangoFontDescription *desc = nullptr;
    // The font of the last kv_font call and its metrics, which place the
    // line's middle the same way whatever glyphs the text holds.
    std::string family;
    int bold = 0;
    double px = 13.0;
    bool metrics_known = false;
    double ascent = 0, descent = 0;
    // Scratch copy of text with invalid UTF-8 replaced.
    std::string fixed;
};

text_state *ts_ptr() {
    static text_state *s = nullptr;
    if (s)
        return s;
    s = new text_state;
    PangoFontMap *map = pango_cairo_font_map_get_default();
    s->ctx = pango_font_map_create_context(map);
    // Unhinted metrics keep text widths independent of where the text lands,
    // so a label measured once fits where it is drawn.
    cairo_font_options_t *opt = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opt, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opt, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_antialias(opt, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(s->ctx, opt);
    cairo_font_options_destroy(opt);
    s->layout = pango_layout_new(s->ctx);
    pango_layout_set_single_paragraph_mode(s->layout, TRUE);
    s->desc = pango_font_description_new();
    return s;
}

void apply_font(text_state *s) {
    const char *fam = kv_family ? kv_family : "Sans";
    if (s->family != fam || !s->metrics_known) {
        s->family = fam;
        s->metrics_known = false;
    }
    pango_font_description_set_family(s->desc, s->family.c_str());
    pango_font_description_set_weight(s->desc, s->bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(s->desc, std::max(s->px, 0.1) * PANGO_SCALE);
    pango_layout_set_font_description(s->layout, s->desc);
    if (!s->metrics_known) {
        PangoFontMetrics *m = pango_context_get_metrics(s->ctx, s->desc, nullptr);
        s->ascent = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
        s->descent = pango_font_metrics_get_descent(m) / double(PANGO_SCALE);
        pango_font_metrics_unref(m);
        s->metrics_known = true;
    }
}

// Puts len bytes of text into the layout, one line with no width limit.
// Returns the text actually used (valid UTF-8) and its length.
const char *set_text(text_state *s, const char *text, int len, int *used_len) {
    if (!text)
        text = "";
    if (len < 0)
        len = int(std::strlen(text));
    const char *use = text;
    if (!g_utf8_validate(text, len, nullptr)) {
        gchar *ok = g_utf8_make_valid(text, len);
        s->fixed = ok;
        g_free(ok);
        use = s->fixed.c_str();
        len = int(s->fixed.size());
    }
    apply_font(s);
    pango_layout_set_width(s->layout, -1);
    // Setting the text drops everything pango worked out for the layout, so
    // the same text again (a width measured, then drawn) keeps it.
    const char *held = pango_layout_get_text(s->layout);
    if (std::strlen(held) != std::size_t(len) || std::memcmp(held, use, std::size_t(len)) != 0)
        pango_layout_set_text(s->layout, use, len);
    if (used_len)
        *used_len = len;
    return use;
}

double layout_width(text_state *s) {
    PangoRectangle logical;
    pango_layout_get_extents(s->layout, nullptr, &logical);
    return logical.width / double(PANGO_SCALE);
}

// Copies at most max bytes of text (valid UTF-8) into out, never splitting
// a character.
std::size_t utf8_prefix(const char *text, std::size_t len, std::size_t max) {
    if (len <= max)
        return len;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        n--;
    return n;
}

bool is_hangul(const char *text, int at) {
    gunichar c = g_utf8_get_char(text + at);
    return c >= 0xAC00 && c <= 0xD7A3;
}

int prev_char(const char *text, int at) {
    return int(g_utf8_prev_char(text + at) - text);
}

} // namespace

int kv_init(const char *family, int flags, const char *theme, double size) {
    (void)flags;
    (void)theme;
    text_state *s = ts_ptr();
    kv_family = family ? family : "Sans";
    s->bold = 0;
    s->px = size > 0 ? size : 13.0;
    s->metrics_known = false;
    return 0;
}

void kv_font(cairo_t *cr, int bold, double px) {
    (void)cr;
    text_state *s = ts_ptr();
    if (s->bold != (bold != 0) || s->px != px)
        s->metrics_known = false;
    s->bold = bold != 0;
    s->px = px;
}

void kv_rgba(cairo_t *cr, std::uint32_t rgb, double alpha) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                          (rgb & 0xFF) / 255.0, alpha);
}

void kv_rrect(cairo_t *cr, double x, double y, double w, double h, double rx, double ry) {
    double r = std::min({rx, ry, w / 2, h / 2});
    if (r < 0)
        r = 0;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void kv_text(cairo_t *cr, const char *text, double x, double y) {
    text_state *s = ts_ptr();
    set_text(s, text, -1, nullptr);
    pango_cairo_update_context(cr, s->ctx);
    double baseline = pango_layout_get_baseline(s->layout) / double(PANGO_SCALE);
    double want = y + (s->ascent - s->descent) / 2;
    cairo_move_to(cr, x, want - baseline);
    pango_cairo_show_layout(cr, s->layout);
    cairo_new_path(cr);
}

double kv_textw(cairo_t *cr, const char *text) {
    (void)cr;
    text_state *s = ts_ptr();
    set_text(s, text, -1, nullptr);
    return layout_width(s);
}

int kv_text_fit(cairo_t *cr, const char *text, int len, double maxw) {
    (void)cr;
    if (!text || len <= 0 || !(maxw > 0))
        return 0;
    int n = 0;
    while (n < len && text[n])
        n++;
    len = n;
    // Only the valid start of the text is measured, so the byte count
    // returned always ends on a character boundary of the caller's text.
    const char *end = nullptr;
    g_utf8_validate(text, len, &end);
    int vlen = int(end - text);
    if (vlen == 0)
        return 0;
    text_state *s = ts_ptr();
    set_text(s, text, vlen, nullptr);
    if (layout_width(s) <= maxw)
        return vlen;
    pango_layout_set_width(s->layout, int(std::min(maxw * PANGO_SCALE, 1e9)));
    pango_layout_set_wrap(s->layout, PANGO_WRAP_WORD_CHAR);
    PangoLayoutLine *line = pango_layout_get_line_readonly(s->layout, 0);
    int fit = line ? line->length : 0;
    // Pango lets one unbreakable cluster overflow the width; that means
    // nothing fits. Trailing spaces may hang past the edge.
    int inked = fit;
    while (inked > 0 && text[inked - 1] == ' ')
        inked--;
    int x = 0;
    if (line && inked > 0)
        pango_layout_line_index_to_x(line, inked, FALSE, &x);
    pango_layout_set_width(s->layout, -1);
    if (x / double(PANGO_SCALE) > maxw + 0.01)
        return 0;
    fit = std::clamp(fit, 0, vlen);
    // Korean may break between any two syllables, but text reads better
    // broken between words: when the break falls inside a word and the line
    // has a space, the line ends after that space instead.
    if (fit > 0 && fit < vlen && is_hangul(text, fit) && is_hangul(text, prev_char(text, fit))) {
        int sp = fit - 1;
        while (sp > 0 && text[sp] != ' ')
            sp--;
        if (sp > 0)
            fit = sp + 1;
    }
    return fit;
}

void kv_ellipsize(cairo_t *cr, const char *text, char *out, std::size_t outsize, double maxw) {
    (void)cr;
    if (!out || outsize == 0)
        return;
    out[0] = 0;
    text_state *s = ts_ptr();
    int len = 0;
    const char *use = set_text(s, text, -1, &len);
    // Keep our own copy: `use` may point into the scratch buffer, which the
    // measuring below reuses.
    std::string full(use, std::size_t(len));
    if (layout_width(s) <= maxw) {
        std::size_t n = utf8_prefix(full.data(), full.size(), outsize - 1);
        std::memcpy(out, full.data(), n);
        out[n] = 0;
        return;
    }
    static const char ell[] = "\u2026";
    const std::size_t ell_len = sizeof ell - 1;
    set_text(s, ell, -1, nullptr);
    double avail = maxw - layout_width(s);
    set_text(s, full.c_str(), int(full.size()), nullptr);
    std::size_t best = 0;
    if (avail > 0) {
        int nattrs = 0;
        const PangoLogAttr *attrs = pango_layout_get_log_attrs_readonly(s->layout, &nattrs);
        const char *p = full.c_str();
        int ci = 0;
        while (*p && ci < nattrs) {
            std::size_t off = std::size_t(p - full.c_str());
            if (attrs[ci].is_cursor_position && off > 0) {
                PangoRectangle pos;
                pango_layout_index_to_pos(s->layout, int(off), &pos);
                int edge = pos.width >= 0 ? pos.x : pos.x + pos.width;
                if (edge / double(PANGO_SCALE) > avail)
                    break;
                if (off + ell_len + 1 <= outsize)
                    best = off;
            }
            p = g_utf8_next_char(p);
            ci++;
        }
        if (!*p && full.size() + ell_len + 1 <= outsize) {
            PangoRectangle pos;
            pango_layout_index_to_pos(s->layout, int(full.size()), &pos);
            if (pos.x / double(PANGO_SCALE) <= avail)
                best = full.size();
        }
    }
    while (best > 0 && full[best - 1] == ' ')
        best--;
    // Shaping across the cut may differ from the whole text's: measure the
    // result itself and give back characters until it fits.
    std::string shown;
    for (;;) {
        shown.assign(full, 0, best);
        shown += ell;
        set_text(s, shown.c_str(), int(shown.size()), nullptr);
        if (best == 0 || layout_width(s) <= maxw)
            break;
        best = std::size_t(g_utf8_prev_char(full.c_str() + best) - full.c_str());
        while (best > 0 && full[best - 1] == ' ')
            best--;
    }
    if (best + ell_len + 1 > outsize) {
        // Not even the ellipsis fits in the buffer.
        std::size_t n = utf8_prefix(full.data(), full.size(), outsize - 1);
        std::memcpy(out, full.data(), n);
        out[n] = 0;
        return;
    }
    std::memcpy(out, full.data(), best);
    std::memcpy(out + best, ell, ell_len);
    out[best + ell_len] = 0;
}

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration and font sets for the life of the
// process on purpose; the leak checker should not count them.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}
extern "C" const char *__lsan_default_options() {
    return "print_suppressions=0";
}
#endif
