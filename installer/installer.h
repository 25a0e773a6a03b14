// kavrin-installer: state shared by the page machine, the disk discovery,
// the back end and the drawing code. Like the rest of the program this is
// plain procedural code: state lives in file-scope variables declared here
// and defined once, in the file that owns them (named beside each group).
#pragma once

#include "kavrin.h"

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Pages and elements (ui.cpp) ----

enum page_id {
    PAGE_LANG = 0,
    PAGE_WELCOME = 1,
    PAGE_DISK = 2,
    PAGE_CONFIRM = 3,
    PAGE_INSTALL = 4,
    PAGE_DONE = 5,
    PAGE_ERROR = 6,
};
constexpr int npages = 7;

// Element ids, used for focus, pointer hits and actions.
enum element_id {
    ID_NONE = 0,
    ID_NEXT = 1,
    ID_BACK = 2,
    ID_TEXT_INSTALLER = 3,
    ID_RESCAN = 4,
    ID_CONFIRM_BOX = 5,
    ID_ERASE = 6,
    ID_RESTART = 7,
    ID_POWER_OFF = 8,
    ID_CHOOSE_AGAIN = 9,
    ID_LANG0 = 10,     // 10-23: language buttons
    ID_DISK0 = 30,     // 30-45: usable disk rows
    ID_UNUSABLE0 = 60, // 60 and up: unusable disk rows
};

// Exit statuses the program that started the installer acts on.
constexpr int EXIT_RESTART = 0;
constexpr int EXIT_NO_COMPOSITOR = 2;
constexpr int EXIT_TEXT_INSTALLER = 3;
constexpr int EXIT_POWER_OFF = 10;
constexpr int EXIT_USAGE = 64;

extern int page;      // current page_id
extern int focus_id;  // element with the keyboard focus, 0 none
extern int hover_id;  // element under the pointer, 0 none
extern int checked;   // the confirmation box on the confirm page
extern int dirty;     // a redraw is needed
extern int exit_code; // -1 while running; the program ends at 0 or more

const char *page_trace_name(int p);
void goto_page(int n);
int default_focus();
void activate(int id);
void focus_step(int direction);
void move_sel(int direction);
// Key press and pointer handling of the main loop; both set dirty when the
// window must be drawn again.
void handle_key(std::uint32_t sym, std::uint32_t mods);
void handle_click(double x, double y);
void handle_motion(double x, double y);
void handle_leave();

// ---- Hit areas (ui.cpp) ----

constexpr int max_hits = 96;
struct hit_area {
    int id;
    int focusable;
    int x, y, w, h;
};
extern hit_area hits[max_hits];
extern int nhits;
// Registers an area for this frame; coordinates are rounded to pixels.
void hit(int id, int focusable, double x, double y, double w, double h);
int hit_at(int x, int y);

// ---- Scale and palette (ui.cpp) ----

extern double K; // scale factor of the current frame, 0.7-1.8
double scale_for(int width, int height);

struct palette {
    std::uint32_t bg0, bg1, bg2; // background gradient stops
    std::uint32_t card;          // at alpha 0.9
    std::uint32_t border;        // border, hover fill, disabled outline
    std::uint32_t text, muted;   // text colours
    std::uint32_t accent;        // focus ring, progress, selected
    std::uint32_t primary;       // primary button
    std::uint32_t disabled_fill; // disabled button fill
    std::uint32_t disabled_text; // disabled button text
    std::uint32_t row;           // row and secondary button fill
    std::uint32_t sel_fill;      // selected language fill
    std::uint32_t sel_text;      // and its text
    std::uint32_t warn;          // warning text
    std::uint32_t success;       // check marks, done badge
    std::uint32_t danger;        // destructive button, ticked box, warning frame
    std::uint32_t warn_fill;     // warning panel fill
    std::uint32_t warn_head;     // warning headline
};
extern palette P;
void init_palette();

// Geometry of the current frame, all in pixels: the card, the content
// column (X, W), the body top B and the button row top.
struct frame_geom {
    double win_w, win_h;
    double card_x, card_y, card_w, card_h;
    double X, W;
    double B;
    double row_y;
};
frame_geom frame_for(int width, int height);
extern frame_geom G; // geometry of the frame being drawn

// ---- Drawing helpers (ui.cpp); x, y, w, h in pixels, sizes and radii
// ---- in unscaled units (multiplied by K inside) ----

void ui_font(cairo_t *cr, int bold, double size);
void ui_text(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
             double size);
// Word-wrapped text; y is the middle of the first line. Returns the height.
double ui_wrap(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
               double w, double size);
// Text broken into lines of a width, for a page that needs the height
// before it draws the text: the breaks are worked out once for both.
constexpr int wrap_max_lines = 10;
struct wrapped {
    const char *line[wrap_max_lines] = {};
    int len[wrap_max_lines] = {};
    int n = 0;
    int bold = 0;
    double size = 0;
    double line_h = 0;
    double height() const { return n * line_h; }
};
// TEXT must stay as it is until the lines are drawn.
wrapped wrap_text(cairo_t *cr, int bold, const char *text, double w, double size);
// As ui_wrap draws them; y is the middle of the first line.
void draw_wrapped(cairo_t *cr, const wrapped &t, std::uint32_t colour, double x, double y);
// Shortened with an ellipsis to maxw pixels, then drawn.
void ui_text_fit(cairo_t *cr, int bold, std::uint32_t colour, const char *text, double x, double y,
                 double size, double maxw);
void focus_ring(cairo_t *cr, double x, double y, double w, double h, double r);
enum button_kind { BTN_SECONDARY = 0, BTN_PRIMARY = 1, BTN_DESTRUCTIVE = 2 };
void ui_button(cairo_t *cr, const char *label, int kind, int enabled, int id, double x, double y,
               double w, double h);
double bwid(cairo_t *cr, const char *label, double min);
// Draws the whole window for the current state into cr, rebuilding hits.
void draw_page(cairo_t *cr, int width, int height);
// normal-mode frame: kvwl_begin, draw_page, kvwl_end, first-frame file.
void draw(kvwl_window *win);
extern char up_path[96];
// The first frame's time, now_ms() as "%ld\n", into up_path.
void write_up_file();

// ---- Languages and translations (i18n.cpp) ----

constexpr int nlangs = 14;
struct lang_info {
    const char *code;
    const char *name;
    const char *font;
};
extern const lang_info langs[nlangs];
extern int lang;
void set_lang(int i);
void tr_load(const char *code);
// The text for the current language; zh is the key of every translation.
const char *tr2(const char *zh, const char *en);
int lang_from_env();

// ---- Disks (disks.cpp) ----

constexpr int max_disks = 16;
struct disk {
    char name[32];
    char desc[64];
    char tran[16];
    std::uint64_t size;
    int state; // 0 usable, 1 boot medium, 2 too small
};
extern disk disks[max_disks];
extern int ndisks;
extern int sel;        // selected record, -1 none
extern int fake;       // demonstration table instead of the system's
extern int shot_parts; // placeholder partition count (hit-list mode), -1 off
void scan_disks();
// human(bytes) into out (at most 39 characters).
void human(std::uint64_t bytes, char *out, std::size_t outsize);
// The disk list of the disk page, with its hit areas.
void draw_disks(cairo_t *cr, double x, double y, double w, double h);
// Partition summary of the selected disk: at most max_part_lines lines.
constexpr int max_part_lines = 5;
constexpr int part_line_size = 160;
int part_summary(char lines[max_part_lines][part_line_size]);

// ---- Back end and progress (backend.cpp, progress.cpp) ----

constexpr std::size_t img_name_size = 96;
constexpr std::size_t prog_text_size = 200;
constexpr std::size_t dd_speed_size = 64;
constexpr std::size_t err_msg_size = 400;
constexpr int err_log_lines = 4;
constexpr std::size_t err_log_size = 160;

extern std::uint64_t img_bytes;
extern char img_name[img_name_size];
extern pid_t child;
extern int child_done;
extern int child_rc;
extern int prog_pct;
extern char prog_text[prog_text_size];
extern double dd_frac;
extern char dd_speed[dd_speed_size];
extern char err_msg[err_msg_size];
extern char err_log[err_log_lines][err_log_size];
extern int nerr_log;
extern int dry_done;
extern std::int64_t t_start_ms;

void load_manifest();
// Starts the back end; 0 when it runs, -1 when it could not be started
// (err_msg is then set).
int spawn_backend();
// 1 when anything shown on screen changed.
int poll_backend();
const char *stage_name(int i);
void trace(const char *what, const char *data);
std::int64_t now_ms();

// ---- Install, done and error pages (pages_run.cpp) ----

// Title and subtitle (may be empty) of pages 4-6.
void run_page_titles(int p, char *title, std::size_t tsize, char *sub, std::size_t ssize);
// The body of pages 4-6 in the content column: x, w from the frame, y the
// body top.
void draw_run_page(cairo_t *cr, int p, double x, double y, double w);
