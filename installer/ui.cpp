// The page machine, keyboard and pointer handling, hit areas, and the
// drawing of the window frame and of the language, welcome, disk and
// confirm pages. The disk list, the partition summary and the bodies of
// the install, done and error pages are drawn by their own files.
#include "disks.h"
#include "installer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "unique_fd.h"

// This group of globals is the state that input and drawing share. The handlers for keys and
// pointer change page, focus_id, hover_id and checked and set dirty; draw() paints from them and
// clears dirty. exit_code stays at -1 until activate() picks one of the ways out.
int page = PAGE_LANG;
int focus_id = 0;
int hover_id = 0;
int checked = 0;
int dirty = 1;
int exit_code = -1;

// The clickable areas of the frame drawn last, in drawing order. draw_page() empties the list and
// the drawing functions refill it, so pointer lookups and focus steps between two frames work on
// what the user sees, not on a page that has not been painted yet.
hit_area hits[max_hits];
int nhits = 0;

// Pixels per design unit. Layout numbers are written for K = 1 and multiplied by K where they are
// used, while G already holds pixels and must not be scaled again.
double K = 1.0;
palette P;
frame_geom G;
char up_path[96] = "/tmp/kavrin-installer.up";

namespace {

// XKB keysyms the installer reacts to.
constexpr std::uint32_t key_tab = 0xff09;
constexpr std::uint32_t key_iso_left_tab = 0xfe20;
constexpr std::uint32_t key_left = 0xff51;
constexpr std::uint32_t key_up = 0xff52;
constexpr std::uint32_t key_right = 0xff53;
constexpr std::uint32_t key_down = 0xff54;
constexpr std::uint32_t key_page_up = 0xff55;
constexpr std::uint32_t key_page_down = 0xff56;
constexpr std::uint32_t key_return = 0xff0d;
constexpr std::uint32_t key_kp_enter = 0xff8d;
constexpr std::uint32_t key_space = 0x20;
constexpr std::uint32_t key_escape = 0xff1b;
constexpr std::uint32_t key_f2 = 0xffbf;
constexpr std::uint32_t key_f5 = 0xffc2;

struct page_info {
    const char *trace_name;
    const char *step_zh;
    const char *step_en;
};
// Indexed by the page number, so the rows must stay in the order of the PAGE_ constants. The error
// page borrows the step name of the install page because it is shown in that step's place.
constexpr page_info page_table[npages] = {
    {"lang", "語言", "Language"},        {"welcome", "歡迎", "Welcome"},
    {"disk", "選擇磁碟", "Choose disk"}, {"confirm", "確認", "Confirm"},
    {"install", "安裝", "Install"},      {"done", "完成", "Done"},
    {"error", "安裝", "Install"},
};

// Room for one shortened or wrapped line: the longest text the program
// writes is a few hundred bytes.
constexpr std::size_t line_buf = 512;
// A wrapped line takes at most this many bytes.
constexpr int wrap_line_max = 479;
constexpr double wrap_line_height = 1.55;

bool is_disk_row(int id) {
    return id >= ID_DISK0 && id < ID_DISK0 + max_disks;
}
// Returns null when the last frame drew no area with this id. That is also the case for a disabled
// button, which focus_step() relies on to skip it.
const hit_area *find_hit(int id) {
    for (int i = 0; i < nhits; i++)
        if (hits[i].id == id)
            return &hits[i];
    return nullptr;
}

// Maps a page to one of the six progress steps, 0 to 5. The error page has no step of its own and
// counts as step 4, the install step.
int step_index(int p) {
    return p == PAGE_ERROR ? 4 : std::clamp(p, 0, 5);
}

} // namespace

const char *page_trace_name(int p) {
    return p >= 0 && p < npages ? page_table[p].trace_name : "";
}

// Colours are 0xRRGGBB. This has to run before the first frame, because the background image is
// kept between frames with the colours it was first painted in.
void init_palette() {
    P = palette{
        .bg0 = 0x335CA8,
        .bg1 = 0x856BBD,
        .bg2 = 0xFA9E7A,
        .card = 0xFFFFFF,
        .border = 0xE5E5EA,
        .text = 0x1D1D1F,
        .muted = 0x636366,
        .accent = 0x0A64D8,
        .primary = 0x0A64D8,
        .disabled_fill = 0xE5E5EA,
        .disabled_text = 0x5A5A5E,
        .row = 0xF2F2F7,
        .sel_fill = 0x0A64D8,
        .sel_text = 0xFFFFFF,
        .warn = 0xC9251C,
        .success = 0x1B7F3A,
        .danger = 0xD0261C,
        .warn_fill = 0xFDECEA,
        .warn_head = 0xA11B13,
    };
}

// ---- Page machine ----

int default_focus() {
    // The confirm page starts on "Back", so a Return pressed once too often on the disk page goes
    // back instead of erasing. The disk page falls back to "Back" while no disk is selected, since
    // "Next" is disabled then. The install page has no focus at all, hence 0.
    switch (page) {
    case PAGE_LANG:
    case PAGE_WELCOME:
        return ID_NEXT;
    case PAGE_DISK:
        return sel >= 0 ? ID_NEXT : ID_BACK;
    case PAGE_CONFIRM:
        return ID_BACK;
    case PAGE_DONE:
        return ID_RESTART;
    case PAGE_ERROR:
        return ID_CHOOSE_AGAIN;
    default:
        return 0;
    }
}

// The page must be set before default_focus() is called, because that function reads it. Callers
// that rescan do so before coming here, as the focus on the disk page also depends on sel.
void goto_page(int n) {
    page = n;
    trace("page", page_trace_name(n));
    focus_id = default_focus();
    dirty = 1;
}

// The one place where a button or row takes effect, for keys as well as for clicks. An id that
// does not fit the current page falls through without a page change, so the checks on page here
// matter: the keyboard passes focus_id without looking at the hit areas.
void activate(int id) {
    dirty = 1;
    switch (id) {
    case ID_NEXT:
        if (page == PAGE_LANG) {
            goto_page(PAGE_WELCOME);
        } else if (page == PAGE_WELCOME) {
            scan_disks();
            goto_page(PAGE_DISK);
        } else if (page == PAGE_DISK && disk_selected()) {
            // The tick is cleared on each way into the confirm page, so agreeing to erase one disk
            // does not carry over after going back and choosing another.
            checked = 0;
            goto_page(PAGE_CONFIRM);
        }
        return;
    case ID_BACK:
        // Relies on the page numbers from welcome to confirm being consecutive: disk goes back to
        // welcome, confirm to disk. Other pages ignore "Back".
        if (page >= PAGE_WELCOME && page <= PAGE_CONFIRM)
            goto_page(page - 1);
        return;
    case ID_TEXT_INSTALLER:
        exit_code = EXIT_TEXT_INSTALLER;
        return;
    case ID_RESCAN:
        scan_disks();
        return;
    case ID_CONFIRM_BOX:
        checked = !checked;
        return;
    case ID_ERASE:
        // The conditions are tested again here although the button is disabled without a tick, as
        // this is the last step before the back end starts. A nonzero result from spawn_backend()
        // leads to the error page instead of the install page.
        if (page == PAGE_CONFIRM && checked && disk_selected())
            goto_page(spawn_backend() == 0 ? PAGE_INSTALL : PAGE_ERROR);
        return;
    case ID_RESTART:
        exit_code = EXIT_RESTART;
        return;
    case ID_POWER_OFF:
        exit_code = EXIT_POWER_OFF;
        return;
    case ID_CHOOSE_AGAIN:
        scan_disks();
        checked = 0;
        goto_page(PAGE_DISK);
        return;
    default:
        break;
    }
    if (id >= ID_LANG0 && id < ID_LANG0 + nlangs) {
        set_lang(id - ID_LANG0);
    } else if (is_disk_row(id)) {
        int i = id - ID_DISK0;
        // A row whose state is not 0 leaves the selection as it was.
        if (i < ndisks && disks[i].state == 0)
            sel = i;
    }
}

// Moves the focus by one place, wrapping at both ends; just the sign of direction counts. It
// depends on the hit areas of the last frame to know which controls exist and are enabled.
void focus_step(int direction) {
    if (direction == 0)
        return;
    int dir = direction > 0 ? 1 : -1;
    if (page == PAGE_DISK) {
        // A fixed cycle of four places; the list counts as one.
        const int places[4] = {sel >= 0 ? ID_DISK0 + sel : ID_DISK0, ID_BACK, ID_RESCAN, ID_NEXT};
        // A focus that is on none of the four places counts as being on the list.
        int cur = 0;
        for (int i = 0; i < 4; i++)
            if (places[i] == focus_id)
                cur = i;
        // Tries the places in turn and takes the first usable one. With no disk selected and
        // "Next" disabled, stepping back from "Back" (1) skips the list (0) and "Next" (3) and
        // lands on "Rescan" (2). The + 4 keeps the remainder from going negative. If nothing is
        // usable the focus stays.
        for (int n = 0; n < 4; n++) {
            cur = (cur + dir + 4) % 4;
            bool ok = cur == 0 ? sel >= 0 : find_hit(places[cur]) != nullptr;
            if (ok) {
                focus_id = places[cur];
                return;
            }
        }
        return;
    }
    // Reading order: rows of 20 pixels, then left to right; stable, so
    // ties keep the drawing order.
    int order[max_hits];
    int n = 0;
    for (int i = 0; i < nhits; i++)
        if (hits[i].focusable)
            order[n++] = i;
    if (n == 0)
        return;
    // The row number outweighs x as long as x stays below 100000. In a 1000 by 720 window the
    // first two languages sit at (110, 182) and (506, 182), giving 900110 and 900506; the next row
    // at y = 232 gives 1100110, and so comes after both.
    auto key = [](const hit_area &h) { return long(h.y / 20) * 100000L + h.x; };
    std::stable_sort(order, order + n, [&](int a, int b) { return key(hits[a]) < key(hits[b]); });
    // -1 means the focused id is not among the areas. The step then enters at the first area going
    // forward or at the last going backward.
    int cur = -1;
    for (int i = 0; i < n; i++)
        if (focus_id != 0 && hits[order[i]].id == focus_id)
            cur = i;
    int next;
    if (cur < 0)
        next = dir > 0 ? 0 : n - 1;
    else
        next = (cur + dir + n) % n;
    focus_id = hits[order[next]].id;
}

// Moves the selection to the nearest disk with state 0 in the given direction, without wrapping.
// With states 0, 1, 0 and sel = 0, Down selects disk 2. With sel = -1, Down starts at disk 0 and
// Up finds nothing. When no such disk is left, selection and focus stay.
void move_sel(int direction) {
    if (page != PAGE_DISK || direction == 0)
        return;
    int dir = direction > 0 ? 1 : -1;
    for (int i = sel + dir; i >= 0 && i < ndisks; i += dir) {
        if (disks[i].state == 0) {
            sel = i;
            // The focus follows the selection so that the ring is on the row and Return then means
            // "Next".
            focus_id = ID_DISK0 + i;
            return;
        }
    }
}

// Translates a key into a focus step, a selection change or an activate() call. Focus and dirty
// are changed up front and put back at the end for a key the switch does not know, so such a key
// causes no redraw.
void handle_key(std::uint32_t sym, std::uint32_t mods) {
    int old_dirty = dirty;
    int old_focus = focus_id;
    dirty = 1;
    // Nothing can be operated while the installation runs, and the focus stays untouched.
    if (page == PAGE_INSTALL)
        return;
    // Without a focus, the page's default is taken first, so Tab moves on from the default button
    // and Return triggers it.
    if (focus_id == 0)
        focus_id = default_focus();
    bool known = true;
    switch (sym) {
    case key_tab:
        focus_step((mods & KV_MOD_SHIFT) ? -1 : 1);
        break;
    case key_iso_left_tab:
        focus_step(-1);
        break;
    case key_left:
    case key_right: {
        int d = sym == key_left ? -1 : 1;
        if (page == PAGE_LANG)
            set_lang(lang + d);
        else
            focus_step(d);
        break;
    }
    case key_up:
    case key_down: {
        int d = sym == key_up ? -1 : 1;
        // The languages are laid out in two columns, so one row up or down is two entries.
        if (page == PAGE_LANG)
            set_lang(lang + 2 * d);
        else if (page == PAGE_DISK)
            move_sel(d);
        else
            focus_step(d);
        break;
    }
    case key_return:
    case key_kp_enter:
        // Return on a disk row moves on with the selected disk instead of selecting the row again.
        if (page == PAGE_DISK && is_disk_row(focus_id))
            activate(ID_NEXT);
        else
            activate(focus_id);
        break;
    case key_space:
        // Space does nothing on a disk row, where the selection has already been made by the
        // arrows or a click.
        if (!(page == PAGE_DISK && is_disk_row(focus_id)))
            activate(focus_id);
        break;
    case key_escape:
        // From the error page Escape leads to the disk page through the same path as the button,
        // with a new scan and the tick cleared. On the language and done pages it has no effect.
        if (page == PAGE_DISK || page == PAGE_WELCOME || page == PAGE_CONFIRM)
            activate(ID_BACK);
        else if (page == PAGE_ERROR)
            activate(ID_CHOOSE_AGAIN);
        break;
    case key_f2:
        if (page == PAGE_LANG || page == PAGE_WELCOME || page == PAGE_ERROR)
            activate(ID_TEXT_INSTALLER);
        break;
    case key_f5:
        if (page == PAGE_DISK)
            activate(ID_RESCAN);
        break;
    case key_page_up:
    // Listed as known although they do nothing, so they keep the default focus set above and lead
    // to a redraw.
    case key_page_down:
        break;
    default:
        known = false;
        break;
    }
    if (!known) {
        dirty = old_dirty;
        focus_id = old_focus;
    }
}

void handle_click(double x, double y) {
    if (page == PAGE_INSTALL)
        return;
    // floor() rather than a plain cast, which rounds toward zero: -0.4 must become -1, outside the
    // window, and not pixel 0.
    int id = hit_at(int(std::floor(x)), int(std::floor(y)));
    // 0 is a miss. Ids from ID_UNUSABLE0 up have an area but no action, so a click there must not
    // take the focus away from where it was.
    if (id < 1 || id >= ID_UNUSABLE0)
        return;
    focus_id = id;
    activate(id);
}

void handle_motion(double x, double y) {
    int id = hit_at(int(std::floor(x)), int(std::floor(y)));
    // Only a change of the area under the pointer asks for a redraw; moving about inside one
    // button costs nothing.
    if (id != hover_id) {
        hover_id = id;
        dirty = 1;
    }
}

void handle_leave() {
    if (hover_id != 0) {
        hover_id = 0;
        dirty = 1;
    }
}

// ---- Hit areas ----

void hit(int id, int focusable, double x, double y, double w, double h) {
    // Areas beyond max_hits are dropped: the control is still drawn but can be reached neither by
    // pointer nor by Tab. Raise max_hits if a page may need more.
    if (nhits >= max_hits)
        return;
    hits[nhits++] = hit_area{id,
                             focusable ? 1 : 0,
                             int(std::lround(x)),
                             int(std::lround(y)),
                             int(std::lround(w)),
                             int(std::lround(h))};
}

// Searches from the last drawn area to the first, so the one on top wins where two overlap. Right
// and bottom edges are exclusive: an area with x = 110 and w = 384 covers 110 to 493. Returns 0
// for a miss, so 0 cannot be used as a control's id.
int hit_at(int x, int y) {
    for (int i = nhits - 1; i >= 0; i--) {
        const hit_area &h = hits[i];
        if (x >= h.x && x < h.x + h.w && y >= h.y && y < h.y + h.h)
            return h.id;
    }
    return 0;
}

// ---- Geometry ----

double scale_for(int width, int height) {
    // The tighter of the two directions decides, so the layout fits both. 1920 by 1080 gives
    // min(1.92, 1.5) = 1.5; 640 by 480 gives 0.64, which is raised to 0.7.
    double k = std::min(width / 1000.0, height / 720.0);
    return std::clamp(k, 0.7, 1.8);
}

// Works out the layout in pixels: the card, its inner left edge X and width W, the top B of the
// page body and the button row. 1000 by 720 gives k = 1, a card of 860 by 660 at (70, 30), X =
// 110, W = 780, B = 176 and row_y = 612.
frame_geom frame_for(int width, int height) {
    double k = scale_for(width, height);
    frame_geom g{};
    g.win_w = width;
    g.win_h = height;
    g.card_w = std::min(860 * k, 0.96 * width);
    // The 96 % limit matters in small windows, where the scale no longer shrinks. At 640 by 480
    // the card would be 462 high and is cut to 460.8.
    g.card_h = std::min(660 * k, 0.96 * height);
    g.card_x = (width - g.card_w) / 2;
    g.card_y = (height - g.card_h) / 2;
    g.X = g.card_x + 40 * k;
    g.W = g.card_w - 80 * k;
    g.B = g.card_y + 146 * k;
    g.row_y = g.card_y + g.card_h - 78 * k;
    return g;
}

// ---- Drawing helpers ----

void ui_font(cairo_t *cr, int bold, double size) {
    kv_font(cr, bold, size * K);
}

void ui_text(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
             double size) {
    ui_font(cr, bold, size);
    kv_rgba(cr, colour, 1.0);
    kv_text(cr, text, x, y);
}

void ui_text_fit(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
                 double size, double maxw) {
    char buf[line_buf];
    ui_font(cr, bold, size);
    // The font must be set before this call, because the width of the text is measured with the
    // context's current font.
    kv_ellipsize(cr, text, buf, sizeof buf, maxw);
    kv_rgba(cr, colour, 1.0);
    kv_text(cr, buf, x, y);
}

// Splits text into lines no wider than w pixels without drawing, so callers can size a box first.
// The lines are pointers into text, which must therefore outlive the result. A null text gives no
// lines, and whatever does not fit into wrap_max_lines is left out.
wrapped wrap_text(cairo_t *cr, int bold, const char *text, double w, double size) {
    wrapped t;
    t.bold = bold;
    t.size = size;
    t.line_h = size * K * wrap_line_height;
    ui_font(cr, bold, size);
    const char *p = text ? text : "";
    while (*p && t.n < wrap_max_lines) {
        int len = int(std::min<std::size_t>(std::strlen(p), wrap_line_max));
        int take = kv_text_fit(cr, p, len, w);
        if (take <= 0) {
            // Not even one character fits: show one anyway, so the text
            // still moves on.
            take = 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are taken along. 語 is
            // E8 AA 9E and take grows from 1 to 3; stopping at 1 would draw a broken character.
            while (take < len && (static_cast<unsigned char>(p[take]) & 0xC0) == 0x80)
                take++;
        }
        t.line[t.n] = p;
        t.len[t.n] = take;
        t.n++;
        p += take;
        // Spaces at the break are skipped, otherwise the next line would start indented.
        while (*p == ' ')
            p++;
    }
    return t;
}

void draw_wrapped(cairo_t *cr, const wrapped &t, std::uint32_t colour, double x, double y) {
    ui_font(cr, t.bold, t.size);
    kv_rgba(cr, colour, 1.0);
    char buf[line_buf];
    for (int i = 0; i < t.n; i++) {
        // The pieces are not terminated in the source text, so each is copied out. At most 479
        // bytes and the terminator go into the 512 of buf; keep wrap_line_max below line_buf.
        std::memcpy(buf, t.line[i], std::size_t(t.len[i]));
        buf[t.len[i]] = 0;
        kv_text(cr, buf, x, y + i * t.line_h);
    }
}

// Returns the height used, which callers add to y to place what comes below.
double ui_wrap(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
               double w, double size) {
    wrapped t = wrap_text(cr, bold, text, w, size);
    draw_wrapped(cr, t, colour, x, y);
    return t.height();
}

void focus_ring(cairo_t *cr, double x, double y, double w, double h, double r) {
    // The rectangle is in pixels, but r is in design units. For a button with r = 8 at K = 1 the
    // ring lies 3 pixels outside with a radius of 10.
    double g = 3 * K;
    kv_rrect(cr, x - g, y - g, w + 2 * g, h + 2 * g, (r + 2) * K, (r + 2) * K);
    kv_rgba(cr, P.accent, 1.0);
    cairo_set_line_width(cr, 2.4 * K);
    cairo_stroke(cr);
}

// min is in design units, the result in pixels. The font must match the one in ui_button(). The 44
// units of padding exceed the 24 that ui_button() keeps free, so a label measured here is not
// shortened there.
double bwid(cairo_t *cr, const char *label, double min) {
    ui_font(cr, 1, 15);
    double w = kv_textw(cr, label) + 44 * K;
    return min * K > w ? min * K : w;
}

void ui_button(cairo_t *cr, const char *label, int kind, int enabled, int id, double x, double y,
               double w, double h) {
    bool over = enabled && hover_id == id;
    std::uint32_t text_colour = 0xFFFFFF;
    kv_rrect(cr, x, y, w, h, 8 * K, 8 * K);
    if (!enabled) {
        kv_rgba(cr, P.disabled_fill, 1.0);
        // The path is kept for the border stroke that follows; a plain cairo_fill() would clear
        // it.
        cairo_fill_preserve(cr);
        kv_rgba(cr, P.border, 1.0);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        text_colour = P.disabled_text;
    } else if (kind == BTN_SECONDARY) {
        kv_rgba(cr, over ? P.border : P.row, 1.0);
        cairo_fill_preserve(cr);
        kv_rgba(cr, P.border, 1.0);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        text_colour = P.text;
    } else {
        kv_rgba(cr, kind == BTN_DESTRUCTIVE ? P.danger : P.primary, over ? 0.88 : 1.0);
        cairo_fill(cr);
    }
    char buf[line_buf];
    ui_font(cr, 1, 15);
    kv_ellipsize(cr, label, buf, sizeof buf, w - 24 * K);
    double tw = kv_textw(cr, buf);
    kv_rgba(cr, text_colour, 1.0);
    kv_text(cr, buf, x + (w - tw) / 2, y + h / 2);
    // A disabled button registers no hit area. That alone makes it dead to the pointer and lets
    // focus_step() pass over it, and it gets no ring even when focus_id still names it.
    if (!enabled)
        return;
    hit(id, 1, x, y, w, h);
    if (focus_id == id)
        focus_ring(cr, x, y, w, h, 8);
}

// ---- Window frame ----

namespace {

// The window card with its soft shadow.
void draw_card(cairo_t *cr) {
    // Three faint layers, the widest first, build the shadow. At K = 1 layer i reaches 2 * i
    // pixels past the sides and 7 * i below the card, so 6 and 21 for the largest. Where all three
    // overlap the black adds up to about 17 %, which makes the shadow fade outward.
    for (int i = 3; i >= 1; i--) {
        kv_rrect(cr, G.card_x - 2 * i * K, G.card_y + 5 * i * K, G.card_w + 4 * i * K,
                 G.card_h + 2 * i * K, 16 * K, 16 * K);
        kv_rgba(cr, 0x000000, 0.06);
        cairo_fill(cr);
    }
    kv_rrect(cr, G.card_x, G.card_y, G.card_w, G.card_h, 14 * K, 14 * K);
    kv_rgba(cr, P.card, 0.9);
    cairo_fill_preserve(cr);
    kv_rgba(cr, P.border, 1.0);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
}

// The background and the card on it depend on the window size only (the
// card's place and scale come from it), so both are drawn once per size
// into an image and copied on every frame.
cairo_surface_t *bg_cache = nullptr;
int bg_w = 0, bg_h = 0;

// Repaints the cached image when the size differs from bg_w by bg_h, then copies it. K and G must
// already be set for this size, because draw_card() reads them and its result stays in the cache.
// Anything that changes between frames must not be drawn here.
void draw_background(cairo_t *cr, int w, int h) {
    if (!bg_cache || bg_w != w || bg_h != h) {
        if (bg_cache)
            cairo_surface_destroy(bg_cache);
        bg_cache = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        bg_w = w;
        bg_h = h;
        cairo_t *b = cairo_create(bg_cache);
        cairo_pattern_t *lin = cairo_pattern_create_linear(0, 0, w, h);
        auto stop = [](cairo_pattern_t *pat, double at, std::uint32_t rgb, double a) {
            cairo_pattern_add_color_stop_rgba(pat, at, ((rgb >> 16) & 0xFF) / 255.0,
                                              ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a);
        };
        stop(lin, 0, P.bg0, 1);
        stop(lin, 0.5, P.bg1, 1);
        stop(lin, 1, P.bg2, 1);
        cairo_set_source(b, lin);
        cairo_paint(b);
        // The context holds its own reference to the pattern, so it can be released right after
        // painting.
        cairo_pattern_destroy(lin);
        cairo_pattern_t *glow =
            cairo_pattern_create_radial(0.7 * w, 0.35 * h, 0, 0.7 * w, 0.35 * h, 0.55 * w);
        stop(glow, 0, 0xFFFFFF, 0.22);
        stop(glow, 1, 0xFFFFFF, 0);
        cairo_set_source(b, glow);
        cairo_paint(b);
        cairo_pattern_destroy(glow);
        cairo_pattern_t *shade = cairo_pattern_create_linear(0, 0, 0, h);
        stop(shade, 0, 0x000000, 0.3);
        stop(shade, 0.3, 0x000000, 0);
        stop(shade, 0.6, 0x000000, 0);
        stop(shade, 1, 0x000000, 0.45);
        cairo_set_source(b, shade);
        cairo_paint(b);
        cairo_pattern_destroy(shade);
        // Last, so that the card covers the gradient, the glow and the shading.
        draw_card(b);
        cairo_destroy(b);
    }
    cairo_set_source_surface(cr, bg_cache, 0, 0);
    cairo_paint(cr);
}

void draw_steps(cairo_t *cr) {
    int cur = step_index(page);
    for (int s = 0; s < 6; s++) {
        // Bars up to the current step are lit. On the error page the fifth bar turns red and the
        // label reads "5 / 6".
        std::uint32_t c = s <= cur ? P.accent : P.border;
        if (page == PAGE_ERROR && s == 4)
            c = P.danger;
        kv_rrect(cr, G.X + s * 40 * K, G.card_y + 30 * K, 34 * K, 6 * K, 3 * K, 3 * K);
        kv_rgba(cr, c, 1.0);
        cairo_fill(cr);
    }
    // The table is indexed by the page and not by the step, as the error page has a row of its
    // own.
    const page_info &pi = page_table[std::clamp(page, 0, npages - 1)];
    char label[line_buf];
    std::snprintf(label, sizeof label, "%d / %d    %s", cur + 1, 6, tr2(pi.step_zh, pi.step_en));
    ui_font(cr, 0, 13);
    double tw = kv_textw(cr, label);
    kv_rgba(cr, P.muted, 1.0);
    kv_text(cr, label, G.X + G.W - tw, G.card_y + 33 * K);
}

void draw_titles(cairo_t *cr, const char *title, const char *sub) {
    ui_text_fit(cr, 1, P.text, title, G.X, G.card_y + 76 * K, 30, G.W - 190 * K);
    if (sub && *sub)
        ui_text_fit(cr, 0, P.muted, sub, G.X, G.card_y + 112 * K, 14.5, G.W);
}

// ---- Pages ----

void draw_lang_page(cairo_t *cr) {
    double bw = (G.W - 12 * K) / 2;
    double bh = 40 * K;
    // kv_family is shared by all text drawing. It is switched for one name and must be put back
    // within the loop, or the buttons drawn later would appear in the last language's font.
    const char *own = kv_family;
    for (int i = 0; i < nlangs; i++) {
        double x = G.X + (i % 2) * (bw + 12 * K);
        // i / 2 is an integer division on purpose: it gives the row, and i % 2 the column.
        // Language 3 at K = 1 in a 1000 by 720 window lands at (506, 232).
        double y = G.B + 6 * K + (i / 2) * 50 * K;
        int id = ID_LANG0 + i;
        bool cur = i == lang;
        kv_rrect(cr, x, y, bw, bh, 8 * K, 8 * K);
        kv_rgba(cr, cur ? P.sel_fill : hover_id == id ? P.border : P.row, 1.0);
        cairo_fill_preserve(cr);
        kv_rgba(cr, cur ? P.accent : P.border, 1.0);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        // Each name in its own language's font, so every script shows.
        kv_family = langs[i].font;
        char buf[line_buf];
        ui_font(cr, cur ? 1 : 0, 15);
        kv_ellipsize(cr, langs[i].name, buf, sizeof buf, bw - 20 * K);
        double tw = kv_textw(cr, buf);
        kv_rgba(cr, cur ? P.sel_text : P.text, 1.0);
        kv_text(cr, buf, x + (bw - tw) / 2, y + bh / 2);
        kv_family = own;
        hit(id, 1, x, y, bw, bh);
        if (focus_id == id)
            focus_ring(cr, x, y, bw, bh, 8);
    }
}

void draw_welcome_page(cairo_t *cr) {
    // The page flows downward: the intro's wrapped height places the heading, and each item's
    // height places the next, so longer translations push the rest down instead of overlapping it.
    double y = G.B + 8 * K;
    double ph = ui_wrap(cr, 0, P.text,
                        tr2("這個程式會把 Kavrin OS "
                            "安裝到你選擇的整顆磁碟，大約需要幾分鐘。安裝完成後，第一次開機會請你"
                            "建立帳號。",
                            "This program installs Kavrin OS onto a whole disk of your choice. It "
                            "takes a few minutes. When it is finished, the first start asks you to "
                            "create your account."),
                        G.X, y, G.W, 15);
    double hy = y + ph + 30 * K;
    kv_rrect(cr, G.X, hy - 8 * K, 4 * K, 16 * K, 2 * K, 2 * K);
    kv_rgba(cr, P.accent, 1.0);
    cairo_fill(cr);
    ui_text_fit(cr, 1, P.text, tr2("開始之前請注意", "Before you start"), G.X + 16 * K, hy, 14,
                G.W - 16 * K);
    const char *items[4] = {
        tr2("・只支援 UEFI 開機；不支援 Secure Boot（請在韌體設定中關閉）。",
            "- UEFI only. Secure Boot is not supported (turn it off in the firmware setup)."),
        tr2("・安裝會使用你選的整顆磁碟，上面所有資料都會被清除；無法與其他系統並存。",
            "- The whole disk you choose is used and everything on it is erased. Dual boot is not "
            "possible."),
        tr2("・安裝程式不會碰這個安裝媒體本身。",
            "- The installation medium itself is never touched."),
        tr2("・鍵盤：Tab 切換、Enter 確認、Esc 返回；滑鼠也可以。",
            "- Keyboard: Tab to move, Enter to confirm, Esc to go back. The mouse works too."),
    };
    double iy = hy + 26 * K;
    for (const char *item : items)
        iy += ui_wrap(cr, 0, P.muted, item, G.X + 6 * K, iy, G.W - 6 * K, 13.5) + 4 * K;
}

void draw_disk_page(cairo_t *cr) {
    // This must come before the ring, since the row's position is looked up among the hit areas
    // registered while drawing. A focused row without an area simply gets no ring.
    draw_disks(cr, G.X, G.B, G.W, G.row_y - 40 * K - G.B);
    if (is_disk_row(focus_id)) {
        if (const hit_area *h = find_hit(focus_id))
            focus_ring(cr, h->x, h->y, h->w, h->h, 10);
    }
}

// Draws a white tick at fractions of the box size, so it scales with the box. The round caps and
// joins it sets stay in the context until draw_page() restores it.
void check_mark(cairo_t *cr, double x, double y, double size, double width) {
    cairo_move_to(cr, x + 0.25 * size, y + 0.52 * size);
    cairo_line_to(cr, x + 0.43 * size, y + 0.70 * size);
    cairo_line_to(cr, x + 0.76 * size, y + 0.32 * size);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    kv_rgba(cr, 0xFFFFFF, 1.0);
    cairo_stroke(cr);
}

void draw_confirm_page(cairo_t *cr) {
    // With no valid selection there is no disk to name, so neither the warning nor the tick box
    // appears.
    if (!(sel >= 0 && sel < ndisks))
        return;
    const disk &d = disks[sel];
    char size_text[40];
    human(d.size, size_text, sizeof size_text);
    char headline[line_buf], agree[line_buf];
    std::snprintf(headline, sizeof headline,
                  tr2("磁碟 %s（%s）上的所有資料都會被永久清除",
                      "Everything on disk %s (%s) will be permanently erased"),
                  d.name, size_text);
    std::snprintf(agree, sizeof agree,
                  tr2("我了解：磁碟 %s 上的所有資料都會被清除，無法復原",
                      "I understand: all data on disk %s will be erased and cannot be recovered"),
                  d.name);
    const char *body = tr2("包括所有分割區、檔案和其他作業系統。這個動作無法復原。安裝期間請不要關"
                           "閉電源或拔掉磁碟。",
                           "This includes all partitions, files and other operating systems. It "
                           "cannot be undone. Do not turn the power off or remove the disk during "
                           "the installation.");
    char parts[max_part_lines][part_line_size];
    // The count is clamped to the array, and no more than four entries are shown to keep the box
    // from growing into the rows below.
    int nparts = std::clamp(part_summary(parts), 0, max_part_lines);
    int shown = std::min(nparts, 4);
    const char *heading = nparts > 0 ? tr2("目前磁碟上的分割區：", "Partitions on this disk now:")
                                     : tr2("核心在這顆磁碟上沒有找到分割區。",
                                           "The kernel found no partitions on this disk.");

    // The three texts are wrapped before anything is painted, because the red box behind them
    // needs their heights.
    double tw = G.W - 100 * K;
    wrapped head_lines = wrap_text(cr, 1, headline, tw, 18);
    wrapped body_lines = wrap_text(cr, 0, body, tw, 14);
    wrapped heading_lines = wrap_text(cr, 1, heading, tw, 12.5);
    double hh = head_lines.height(), bh = body_lines.height(), hd = heading_lines.height();
    // Must match the steps of y further down; change both together. At K = 1 the fixed gaps make
    // 62 pixels, and four partition lines add 72 to the three text heights.
    double ph = hh + 30 * K + bh + 12 * K + hd + 18 * K * shown + 20 * K;
    double px = G.X, py = G.B;

    kv_rrect(cr, px, py, G.W, ph, 12 * K, 12 * K);
    kv_rgba(cr, P.warn_fill, 1.0);
    cairo_fill_preserve(cr);
    kv_rgba(cr, P.danger, 1.0);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);

    cairo_move_to(cr, px + 36 * K, py + 22 * K);
    cairo_line_to(cr, px + 56 * K, py + 56 * K);
    cairo_line_to(cr, px + 16 * K, py + 56 * K);
    cairo_close_path(cr);
    kv_rgba(cr, P.danger, 1.0);
    cairo_fill(cr);
    ui_font(cr, 1, 20);
    double ew = kv_textw(cr, "!");
    kv_rgba(cr, 0xFFFFFF, 1.0);
    kv_text(cr, "!", px + 36 * K - ew / 2, py + 43 * K);

    double tx = px + 76 * K;
    double y = py + 28 * K;
    draw_wrapped(cr, head_lines, P.warn_head, tx, y);
    y += hh + 10 * K;
    draw_wrapped(cr, body_lines, P.text, tx, y);
    y += bh + 12 * K;
    draw_wrapped(cr, heading_lines, P.muted, tx, y);
    y += hd;
    for (int i = 0; i < shown; i++)
        ui_text_fit(cr, 0, P.text, parts[i], px + 92 * K, y + i * 18 * K, 12, G.W - 120 * K);

    // The tick row starts below the box, wherever the wrapped text made it end.
    double ry = py + ph + 18 * K;
    wrapped agree_lines = wrap_text(cr, 1, agree, G.W - 50 * K, 14.5);
    double rh = std::max(40 * K, agree_lines.height() + 16 * K);
    draw_wrapped(cr, agree_lines, P.text, G.X + 40 * K, ry + 16 * K);
    double bx = G.X + 4 * K, by = ry + 4 * K, bs = 24 * K;
    kv_rrect(cr, bx, by, bs, bs, 6 * K, 6 * K);
    if (checked) {
        kv_rgba(cr, P.danger, 1.0);
        cairo_fill(cr);
        check_mark(cr, bx, by, bs, 3 * K);
    } else {
        kv_rgba(cr, P.row, 1.0);
        cairo_fill_preserve(cr);
        kv_rgba(cr, P.muted, 1.0);
        cairo_set_line_width(cr, 1.8);
        cairo_stroke(cr);
    }
    // The whole row is clickable, text included, and not just the 24 unit box.
    hit(ID_CONFIRM_BOX, 1, G.X, ry - 4 * K, G.W, rh + 4 * K);
    if (focus_id == ID_CONFIRM_BOX)
        focus_ring(cr, G.X, ry - 4 * K, G.W, rh + 4 * K, 8);
}

// One button of the bottom row. A null zh means that the place stays empty; min is the smallest
// width in design units.
struct button_spec {
    const char *zh, *en;
    int kind;
    double min;
    int id;
};

// Chooses up to three buttons for the page: left, third beside it, and right against the right
// edge. The install page has none. Labels are measured in the current language, so the widths
// change with it.
void draw_buttons(cairo_t *cr) {
    const button_spec next{"下一步", "Next", BTN_PRIMARY, 160, ID_NEXT};
    const button_spec text_inst{"改用文字安裝程式", "Use the text installer", BTN_SECONDARY, 200,
                                ID_TEXT_INSTALLER};
    const button_spec none{nullptr, nullptr, 0, 0, 0};
    button_spec right = none, left = none, third = none;
    int right_enabled = 1;
    switch (page) {
    case PAGE_LANG:
        right = next;
        left = text_inst;
        break;
    case PAGE_WELCOME:
        right = next;
        left = {"上一步", "Back", BTN_SECONDARY, 120, ID_BACK};
        third = text_inst;
        break;
    case PAGE_DISK:
        right = next;
        // Without a selection "Next" is drawn grey and gets no hit area, in step with
        // default_focus(), which then picks "Back".
        right_enabled = sel >= 0;
        left = {"上一步", "Back", BTN_SECONDARY, 120, ID_BACK};
        third = {"重新掃描", "Rescan", BTN_SECONDARY, 150, ID_RESCAN};
        break;
    case PAGE_CONFIRM:
        right = {"清除並安裝", "Erase and install", BTN_DESTRUCTIVE, 240, ID_ERASE};
        right_enabled = checked;
        left = {"上一步", "Back", BTN_SECONDARY, 140, ID_BACK};
        break;
    case PAGE_DONE:
        right = {"重新開機", "Restart", BTN_PRIMARY, 200, ID_RESTART};
        left = {"關機", "Power off", BTN_SECONDARY, 160, ID_POWER_OFF};
        break;
    case PAGE_ERROR:
        right = {"回到選擇磁碟", "Choose disk again", BTN_PRIMARY, 200, ID_CHOOSE_AGAIN};
        left = text_inst;
        third = {"重新開機", "Restart", BTN_SECONDARY, 130, ID_RESTART};
        break;
    default:
        return;
    }
    double h = 46 * K;
    double lw = 0;
    if (left.zh) {
        const char *label = tr2(left.zh, left.en);
        lw = bwid(cr, label, left.min);
        ui_button(cr, label, left.kind, 1, left.id, G.X, G.row_y, lw, h);
    }
    if (third.zh) {
        const char *label = tr2(third.zh, third.en);
        double w = bwid(cr, label, third.min);
        // Placed 14 units after the left button's real width, so left has to be measured first.
        ui_button(cr, label, third.kind, 1, third.id, G.X + lw + 14 * K, G.row_y, w, h);
    }
    if (right.zh) {
        const char *label = tr2(right.zh, right.en);
        double w = bwid(cr, label, right.min);
        ui_button(cr, label, right.kind, right_enabled, right.id, G.X + G.W - w, G.row_y, w, h);
    }
}

} // namespace

// Paints one whole frame and rebuilds the hit areas along the way. The list is emptied and G and K
// are set before any drawing, since the helpers below read them.
void draw_page(cairo_t *cr, int width, int height) {
    nhits = 0;
    G = frame_for(width, height);
    K = scale_for(width, height);
    cairo_save(cr);
    draw_background(cr, width, height);
    draw_steps(cr);
    char title[line_buf] = "", sub[line_buf] = "";
    switch (page) {
    case PAGE_LANG:
        draw_titles(cr, tr2("語言", "Language"),
                    tr2("選擇安裝程式使用的語言。選了馬上套用，之後也可以在系統設定裡更改。",
                        "Choose the language of the installer. It applies at once and can be "
                        "changed later in the system settings."));
        draw_lang_page(cr);
        break;
    case PAGE_WELCOME:
        std::snprintf(sub, sizeof sub, "Kavrin OS %s", img_name[0] ? img_name : "0.42");
        draw_titles(cr, tr2("歡迎使用 Kavrin", "Welcome to Kavrin"), sub);
        draw_welcome_page(cr);
        break;
    case PAGE_DISK:
        draw_titles(cr, tr2("選擇要安裝的磁碟", "Choose the disk to install on"),
                    tr2("整顆磁碟都會被使用。灰色的磁碟不能選擇。",
                        "The whole disk is used. Grey disks cannot be selected."));
        draw_disk_page(cr);
        break;
    case PAGE_CONFIRM:
        draw_titles(cr, tr2("清除並安裝", "Erase and install"),
                    tr2("請再確認一次：這個動作會刪除磁碟上的所有資料。",
                        "Please check once more: this deletes everything on the disk."));
        draw_confirm_page(cr);
        break;
    default:
        // The install, done and error pages supply their own titles and bodies; only the frame and
        // the buttons come from here.
        run_page_titles(page, title, sizeof title, sub, sizeof sub);
        draw_titles(cr, title, sub);
        draw_run_page(cr, page, G.X, G.B, G.W);
        break;
    }
    draw_buttons(cr);
    cairo_restore(cr);
}

void draw(kvwl_window *win) {
    static bool first = true;
    int w = 0, h = 0;
    cairo_t *cr = kvwl_begin(win, &w, &h);
    // Leaving dirty set means the pending redraw is not lost when no drawing context could be had.
    if (!cr)
        return;
    draw_page(cr, w, h);
    kvwl_end(win, cr);
    dirty = 0;
    if (!first)
        return;
    // The "up" trace and the up file come after the first finished frame, so whoever waits for
    // them knows that a frame has been drawn. Later frames do not write them again.
    first = false;
    trace("up", "");
    write_up_file();
}

void write_up_file() {
    // The file sits in /tmp by default: a link planted there is not
    // followed, like for the installer's other files there.
    kavrin::unique_fd fd(
        ::open(up_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The file is a mere signal: if it cannot be opened or written, the installer carries on
    // without it.
    if (!fd)
        return;
    // The file holds the value of now_ms() in decimal and a newline.
    std::string text = std::to_string(long(now_ms())) + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd.get(), text.data(), text.size());
}
