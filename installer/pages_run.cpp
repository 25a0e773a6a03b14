// The disk list of the disk page, and the install, done and error pages.
//
// Lengths and font sizes are given unscaled and multiplied by K here;
// line widths are plain pixels.
#include "backend.h"
#include "disks.h"
#include "installer.h"
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Paints the disk list and the pages that follow the start of an installation, reading the shared
// state and changing none of the installation's progress. draw_disks picks the rows that fit and
// has each one drawn; a row also registers its own clickable area, so the hit list matches what
// was last painted. For the other pages, run_page_titles supplies the heading texts and
// draw_run_page the body, and both choose by the same page number. Callers pass the origin and the
// width already scaled, while font sizes go to the text helpers unscaled.
constexpr std::uint32_t sel_row_fill = 0xE3EEFC;
constexpr std::uint32_t unusable_row_fill = 0xEFEFF2;
constexpr std::uint32_t white = 0xFFFFFF;

// Disk rows are this high with this gap between them.
constexpr double row_h = 56, row_gap = 8;

// Only adds the path; the caller fills or strokes it. The new sub-path keeps cairo from joining
// the current point to the start of the arc with a line.
void circle(cairo_t *cr, double cx, double cy, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
}

// A check mark centred on (cx, cy) filling a box of half-size r.
void check_mark(cairo_t *cr, double cx, double cy, double r, double width) {
    // Save and restore keep the round caps, colour and line width from leaking into what the
    // caller draws next.
    cairo_save(cr);
    kv_rgba(cr, white, 1);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // With r = 100 the stroke runs from (-45, 2) down to (-12, 35) and up to (48, -32) around the
    // centre; y grows downwards.
    cairo_move_to(cr, cx - 0.45 * r, cy + 0.02 * r);
    cairo_line_to(cr, cx - 0.12 * r, cy + 0.35 * r);
    cairo_line_to(cr, cx + 0.48 * r, cy - 0.32 * r);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void right_text(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double right,
                double y, double size) {
    // The font must be set before measuring, since the width depends on it; the text then starts
    // at right minus that width.
    ui_font(cr, bold, size);
    double w = kv_textw(cr, text);
    ui_text(cr, bold, colour, text, right - w, y, size);
}

void draw_disk_row(cairo_t *cr, int i, double x, double y, double w) {
    const disk &d = disks[i];
    bool usable = d.state == 0;
    bool selected = i == sel;
    // Usable and unusable rows get ids from separate ranges, so the id alone tells a click handler
    // which kind of row was hit.
    int id = (usable ? ID_DISK0 : ID_UNUSABLE0) + i;
    double h = row_h * K;

    kv_rrect(cr, x, y, w, h, 10 * K, 10 * K);
    // The order decides: selection wins over unusable, and unusable over hover, so an unusable row
    // does not light up under the pointer.
    std::uint32_t fill = selected         ? sel_row_fill
                         : !usable        ? unusable_row_fill
                         : hover_id == id ? P.border
                                          : P.row;
    kv_rgba(cr, fill, 1);
    // Preserving the path lets the border below be stroked along the same outline.
    cairo_fill_preserve(cr);
    kv_rgba(cr, selected ? P.accent : P.border, 1);
    cairo_set_line_width(cr, selected ? 2.4 : 1.2);
    cairo_stroke(cr);

    double cy = y + h / 2;
    circle(cr, x + 24 * K, cy, 9 * K);
    kv_rgba(cr, !usable ? P.border : selected ? P.accent : P.muted, 1);
    cairo_set_line_width(cr, 1.8);
    cairo_stroke(cr);
    if (selected) {
        circle(cr, x + 24 * K, cy, 5 * K);
        kv_rgba(cr, P.accent, 1);
        cairo_fill(cr);
    }

    char size[human_size];
    human(d.size, size, sizeof size);
    char first[96];
    std::snprintf(first, sizeof first, "%s   %s", d.name, size);
    double y1 = y + 0.34 * h, y2 = y + 0.68 * h;
    ui_text(cr, 1, usable ? P.text : P.muted, first, x + 52 * K, y1, 15.5);

    char second[128];
    // The separator dot appears only when both model and transport are known; with one of them
    // that text stands alone, and with neither a placeholder keeps the second line from being
    // empty.
    if (d.desc[0] && d.tran[0])
        std::snprintf(second, sizeof second, "%s  ·  %s", d.desc, d.tran);
    else if (d.tran[0])
        std::snprintf(second, sizeof second, "%s", d.tran);
    else if (d.desc[0])
        std::snprintf(second, sizeof second, "%s", d.desc);
    else
        std::snprintf(second, sizeof second, "%s",
                      tr2("（沒有型號資訊）", "(no model information)"));
    // The text starts 52 units in, and taking 90 off the width leaves 38 free at the right edge.
    ui_text_fit(cr, 0, P.muted, second, x + 52 * K, y2, 12.5, w - 90 * K);

    if (!usable) {
        char reason[256];
        // State 1 marks the boot medium. Any other nonzero state is shown as too small, with the
        // required size taken from img_bytes.
        if (d.state == 1) {
            std::snprintf(reason, sizeof reason, "%s",
                          tr2("這是開機媒體（安裝來源），不能選擇",
                              "Boot medium (installation source): cannot be selected"));
        } else {
            char need[human_size];
            human(img_bytes, need, sizeof need);
            std::snprintf(
                reason, sizeof reason,
                tr2("容量太小：安裝至少需要 %s", "Too small: the installation needs at least %s"),
                need);
        }
        // The second line was drawn in another size, so the bold 15.5 font of the first line is
        // set again to measure that line.
        ui_font(cr, 1, 15.5);
        double first_w = kv_textw(cr, first);
        // What is left right of the first line, with a small gap before it.
        double left = w - 52 * K - first_w - 18 * K - 12 * K;
        double maxw = std::max(0.3 * w, left);
        // Shortening has to measure in the font the reason is drawn with, so the size changes
        // before kv_ellipsize.
        ui_font(cr, 1, 12.5);
        char shown[256];
        kv_ellipsize(cr, reason, shown, sizeof shown, maxw);
        right_text(cr, 1, P.warn, shown, x + w - 18 * K, y1, 12.5);
    }

    hit(id, 0, x, y, w, h);
}

} // namespace

void draw_disks(cairo_t *cr, double x, double y, double w, double h) {
    if (ndisks == 0) {
        ui_wrap(cr, 1, P.warn,
                tr2("找不到任何磁碟。請確認虛擬機器或電腦有接上目標磁碟，然後按「重新掃描」。",
                    "No disks found. Make sure the target disk is attached, then press Rescan."),
                x, y + 20 * K, w, 15);
        return;
    }
    double pitch = (row_h + row_gap) * K;
    // With K = 1 and h = 330 the pitch is 64 and 320 / 64 gives 5 rows. At least one row is kept
    // even when the area is too low.
    int visible = std::max(1, static_cast<int>((h - 10 * K) / pitch));
    // Scrolls just far enough to make the selected row the last visible one: with 5 visible and
    // sel = 6 it starts at row 2 and shows 2 to 6. Without a selection sel is -1 and the list
    // starts at the top.
    int first = sel >= visible ? sel - visible + 1 : 0;
    int shown = 0;
    for (int i = first; i < ndisks && shown < visible; ++i, ++shown)
        draw_disk_row(cr, i, x, y + shown * pitch, w);
    if (ndisks > visible) {
        // Sits 16 units under the last drawn row: for five rows, 4 * 64 + 56 + 16 = 328 below y.
        double below = y + (shown - 1) * pitch + row_h * K + 16 * K;
        ui_text(cr, 0, P.muted, tr2("↑ ↓ 可以捲動更多磁碟", "Use ↑ ↓ for more disks"), x, below,
                12);
    }
}

void run_page_titles(int p, char *title, std::size_t tsize, char *sub, std::size_t ssize) {
    // Cleared first, so pages that set no subtitle return an empty one. Both buffers need room for
    // at least the terminator.
    sub[0] = '\0';
    switch (p) {
    case PAGE_INSTALL:
        std::snprintf(title, tsize, "%s", tr2("正在安裝…", "Installing…"));
        progress_subtitle(sub, ssize);
        break;
    case PAGE_DONE:
        std::snprintf(title, tsize, "%s", tr2("安裝完成", "Installation finished"));
        break;
    case PAGE_ERROR:
        std::snprintf(title, tsize, "%s", tr2("安裝失敗", "Installation failed"));
        std::snprintf(sub, ssize, "%s",
                      tr2("沒有完成安裝。", "The installation did not complete."));
        break;
    default:
        title[0] = '\0';
    }
}

namespace {

void draw_install(cairo_t *cr, double X, double B, double W) {
    double v = bar_value(prog_pct, dd_frac);
    kv_rrect(cr, X, B, W, 22 * K, 11 * K, 11 * K);
    kv_rgba(cr, P.border, 1);
    cairo_fill(cr);
    if (v > 0) {
        // The bar is at least as wide as it is high, so its round ends keep their shape: at 1% of
        // a width of 600 it is 22 wide instead of 6. At zero nothing is filled.
        kv_rrect(cr, X, B, std::max(22 * K, W * v / 100), 22 * K, 11 * K, 11 * K);
        kv_rgba(cr, P.accent, 1);
        cairo_fill(cr);
    }
    char pct[32];
    // The cast drops the fraction, so 99.9 reads 99% and 100% appears only once the value gets
    // there.
    std::snprintf(pct, sizeof pct, "%d%%", static_cast<int>(v));
    right_text(cr, 1, P.text, pct, X + W - 4 * K, B + 44 * K, 15);
    char elapsed[128];
    elapsed_text(elapsed, sizeof elapsed, now_ms());
    ui_text(cr, 0, P.muted, elapsed, X, B + 44 * K, 14);

    int stage = stage_of(prog_pct);
    bool finished = prog_pct >= 100;
    double row0 = B + 84 * K;
    for (int i = 0; i < nstages; ++i) {
        double cy = row0 + i * 40 * K;
        // With stage 2, rows 0 and 1 are ticked and row 2 is active. At 100 percent every row is
        // ticked, whatever stage_of returns.
        bool done = finished || i < stage;
        bool active = !finished && i == stage;
        // One outline serves all three looks: filled with a tick, filled with a white dot, or
        // stroked as an empty ring.
        circle(cr, X + 14 * K, cy, 11 * K);
        if (done) {
            kv_rgba(cr, P.success, 1);
            cairo_fill(cr);
            check_mark(cr, X + 14 * K, cy, 11 * K, 2.4 * K);
        } else if (active) {
            kv_rgba(cr, P.accent, 1);
            cairo_fill(cr);
            circle(cr, X + 14 * K, cy, 4 * K);
            kv_rgba(cr, white, 1);
            cairo_fill(cr);
        } else {
            kv_rgba(cr, P.border, 1);
            cairo_set_line_width(cr, 1.8);
            cairo_stroke(cr);
        }
        // The write speed belongs to the row with index 1 and shows only while that row is active
        // and a speed text exists. The stage name then gives up 110 units so the two do not run
        // into each other.
        bool speed = active && i == 1 && dd_speed[0];
        double maxw = W - 38 * K - (speed ? 110 * K : 0);
        if (active)
            ui_text_fit(cr, 1, P.text, stage_name(i), X + 38 * K, cy, 15.5, maxw);
        else
            ui_text_fit(cr, 0, done ? P.text : P.muted, stage_name(i), X + 38 * K, cy, 15, maxw);
        if (speed)
            right_text(cr, 0, P.muted, dd_speed, X + W, cy, 13);
    }
    // The offset is fixed and does not follow nstages; rows are 40 units apart, so a longer stage
    // list needs a larger value here.
    ui_wrap(cr, 1, P.warn,
            tr2("安裝中，請不要關閉電源，也不要拔掉磁碟或安裝媒體。",
                "Installing. Do not turn the power off or remove the disk or the installation "
                "medium."),
            X, row0 + 206 * K, W, 13.5);
}

void draw_done(cairo_t *cr, double X, double B, double W) {
    circle(cr, X + 34 * K, B + 40 * K, 30 * K);
    kv_rgba(cr, P.success, 1);
    cairo_fill(cr);
    check_mark(cr, X + 34 * K, B + 40 * K, 24 * K, 5 * K);

    const char *heading =
        dry_done ? tr2("試跑完成（沒有寫入任何東西）", "Dry run finished (nothing was written)")
                 : tr2("Kavrin OS 已安裝完成", "Kavrin OS is installed");
    ui_text_fit(cr, 1, P.text, heading, X + 90 * K, B + 30 * K, 21, W - 90 * K);
    char took[128];
    duration_text(took, sizeof took, now_ms());
    ui_text(cr, 0, P.muted, took, X + 90 * K, B + 60 * K, 14);

    const char *note_head =
        tr2("請在重新開機之前取出安裝媒體", "Remove the installation medium before restarting");
    const char *note = tr2(
        "（拔掉 USB "
        "隨身碟，或在虛擬機器中退出光碟／移除安裝用的磁碟。）否則電腦可能又從安裝媒體開機"
        "。第一次開機會請你建立帳號並設定語言、時區。",
        "(Unplug the USB stick, or eject the disc / detach the installation disk in the virtual "
        "machine.) Otherwise the computer may boot the installation medium again. The first start "
        "asks you to create your account and to choose language and time zone.");
    double top = B + 116 * K, inner = W - 40 * K;
    // Wrapped before the box is drawn, because the box height depends on the number of lines.
    wrapped note_lines = wrap_text(cr, 0, note, inner, 13.5);
    // The first 26 + 28 units match the offset of 54 at which the note starts below the top edge,
    // and 6 more close the box. A note 60 high with K = 1 gives a box of 120.
    double h = 26 * K + 28 * K + note_lines.height() + 6 * K;
    kv_rrect(cr, X, top, W, h, 12 * K, 12 * K);
    kv_rgba(cr, P.row, 1);
    cairo_fill_preserve(cr);
    kv_rgba(cr, P.accent, 1);
    cairo_set_line_width(cr, 1.6);
    cairo_stroke(cr);
    ui_text_fit(cr, 1, P.text, note_head, X + 20 * K, top + 26 * K, 15, inner);
    draw_wrapped(cr, note_lines, P.muted, X + 20 * K, top + 54 * K);
}

void draw_error(cairo_t *cr, double X, double B, double W) {
    // The height is fixed, unlike the box on the done page, so it does not grow with a longer
    // err_msg.
    kv_rrect(cr, X, B, W, 112 * K, 12 * K, 12 * K);
    kv_rgba(cr, P.warn_fill, 1);
    cairo_fill_preserve(cr);
    kv_rgba(cr, P.danger, 1);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
    ui_text(cr, 1, P.warn_head, tr2("安裝程式回報的訊息：", "Message from the installer:"),
            X + 20 * K, B + 24 * K, 15);
    ui_wrap(cr, 0, P.text, err_msg, X + 20 * K, B + 56 * K, W - 40 * K, 14);

    double head = B + 130 * K;
    ui_text_fit(cr, 1, P.muted,
                tr2("記錄檔最後幾行（/tmp/kavrin-installer.log）：",
                    "Last log lines (/tmp/kavrin-installer.log):"),
                X, head, 13, W);
    // Both limits apply, so a count above err_log_lines cannot read past the stored lines. Line i
    // sits 24 + 18 * i units under the heading; the fifth is at 96, still above the closing note
    // at 110.
    for (int i = 0; i < nerr_log && i < err_log_lines; ++i)
        ui_text_fit(cr, 0, P.muted, err_log[i], X, head + 24 * K + i * 18 * K, 12, W);
    ui_wrap(cr, 0, P.muted,
            tr2("如果寫入到一半失敗，目標磁碟是不完整的，無法開機；請重新安裝。你的安裝媒體沒有被改"
                "動。",
                "If writing failed half-way the target disk is incomplete and will not boot: "
                "install again. The installation medium was not changed."),
            X, head + 110 * K, W, 13);
}

} // namespace

// Pages other than these three draw nothing here, matching the empty title run_page_titles gives
// them.
void draw_run_page(cairo_t *cr, int p, double x, double y, double w) {
    switch (p) {
    case PAGE_INSTALL:
        draw_install(cr, x, y, w);
        break;
    case PAGE_DONE:
        draw_done(cr, x, y, w);
        break;
    case PAGE_ERROR:
        draw_error(cr, x, y, w);
        break;
    default:
        break;
    }
}
