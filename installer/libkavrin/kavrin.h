// libkavrin: the small toolkit layer the installer draws and reads input
// through. Text goes through pango over cairo (shaping and font fallback),
// windows are Wayland layer-shell surfaces backed by wl_shm buffers, and
// keys are translated with xkbcommon.
//
// kv_ calls draw into any cairo context; kvwl_ calls talk to the compositor.
// Sizes are pixels. All text is UTF-8; invalid bytes are drawn as U+FFFD
// and never split.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

// Text and shapes.

// The family kv_font selects. Points at a string the caller keeps alive.
extern const char *kv_family;

// Once at start: default family, flags (none defined, pass 0), icon theme
// name (kept for the desktop's other programs; the installer draws no
// icons) and default size. Returns 0.
int kv_init(const char *family, int flags, const char *theme, double size);
void kv_font(cairo_t *cr, int bold, double px);
void kv_rgba(cairo_t *cr, std::uint32_t rgb, double alpha);
// Adds a rounded-rectangle path; rx and ry are the corner radii.
void kv_rrect(cairo_t *cr, double x, double y, double w, double h, double rx, double ry);
// Draws one line from x; y is the vertical middle of the line.
void kv_text(cairo_t *cr, const char *text, double x, double y);
double kv_textw(cairo_t *cr, const char *text);
// How many bytes of text (at most len) fit on one line of width maxw,
// breaking where the script allows a line break; 0 when nothing fits.
int kv_text_fit(cairo_t *cr, const char *text, int len, double maxw);
// Writes text into out (outsize bytes, always terminated), shortened at a
// character boundary and ended with an ellipsis when wider than maxw.
void kv_ellipsize(cairo_t *cr, const char *text, char *out, std::size_t outsize, double maxw);

// Window and events.

enum kv_event_kind {
    KV_EV_CONFIGURE = 1, // the window got a (new) size
    KV_EV_EXPOSE = 2,    // a buffer came back, or the compositor wants a frame
    KV_EV_BUTTON = 3,    // pointer button pressed; button 1 left, 2 middle, 3 right
    KV_EV_RELEASE = 4,   // pointer button released
    KV_EV_MOTION = 5,    // pointer moved or entered the window
    KV_EV_KEY = 7,       // key press: sym and mods
    KV_EV_KEY_UP = 8,    // key release
    KV_EV_CLOSED = 12,   // the compositor closed the window
    KV_EV_OUTPUT = 13,   // outputs changed
    KV_EV_LEAVE = 15,    // pointer left the window
};

// Modifier bits in kv_event::mods.
constexpr std::uint32_t KV_MOD_SHIFT = 1;
constexpr std::uint32_t KV_MOD_CTRL = 2;
constexpr std::uint32_t KV_MOD_ALT = 4;

struct kv_event {
    int kind;
    double x, y;
    int button;
    std::uint32_t sym;
    std::uint32_t mods;
};

struct kv_mon {
    char name[64];
    int width, height;
    int scale;
};

extern kv_mon kv_mons[16];

struct kvwl_window;

int kvwl_has_layer();
int kvwl_connect();
// Fills mons (at most max) with the outputs the compositor announced;
// returns their number.
int kvwl_outputs(kv_mon *mons, int max);
// A layer surface: namespace, layer (0-3), output index (0 the first),
// anchor bits (1 top, 2 bottom, 4 left, 8 right), width, height (0 follow
// the anchors), four margins, exclusive zone, keyboard interactivity (0
// none, 1 exclusive). Null on failure. Returns once the first size is
// known, so the first frame can be drawn at once.
kvwl_window *kvwl_layer(const char *name, int layer, int output, int anchor, int width, int height,
                        int margin_top, int margin_right, int margin_bottom, int margin_left,
                        int exclusive, int keyboard);
// A context for the next frame and its size, or null when no buffer is free
// or the window has no size yet. kvwl_end presents the frame.
cairo_t *kvwl_begin(kvwl_window *win, int *w, int *h);
void kvwl_end(kvwl_window *win, cairo_t *cr);
// Waits at most timeout_ms (negative: for ever) for an event; nonzero when
// one was stored in ev. fds and nfds are extra descriptors to wait on
// (unused by the installer: pass 0, 0).
int kvwl_next_fds(kv_event *ev, int timeout_ms, const int *fds, int nfds);
// Nonzero when a further queued event was stored, without waiting (pass 0).
int kvwl_next(kv_event *ev, int flags);
void kvwl_destroy(kvwl_window *win);
