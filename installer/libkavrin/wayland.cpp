// The Wayland side of the toolkit: one connection, its globals, a seat
// with pointer and keyboard, and layer-shell windows drawn into wl_shm
// buffers. Input arrives as a queue of kv_event records.
#include "kavrin.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

kv_mon kv_mons[16];

namespace {

constexpr int max_outputs = 16;
constexpr int queue_size = 256;

// The slot's address is the user data of the wl_output listener, so an entry may only move if that
// pointer is updated too, as reg_remove does. global holds the registry name, which is all the
// compositor sends when the output goes away.
struct output_info {
    wl_output *out = nullptr;
    std::uint32_t global = 0;
    kv_mon mon{};
};

// One shared-memory frame: data is the mapping that the compositor reads through buf and cairo
// writes through surface. busy is true from the commit in kvwl_end until the compositor releases
// the buffer, and nothing may be drawn into it in that time. The release listener holds this
// struct's address, so it must not be copied elsewhere while buf is set.
struct buffer {
    wl_buffer *buf = nullptr;
    void *data = nullptr;
    std::size_t size = 0;
    int w = 0, h = 0;
    bool busy = false;
    cairo_surface_t *surface = nullptr;
    // The window's flag that a frame is owed once a buffer comes back.
    bool *want_frame = nullptr;
};

// All listeners write into this one state and the kvwl_ calls read it without a lock, so they must
// run on one thread. dead is never cleared while the connection exists.
struct conn {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_compositor *compositor = nullptr;
    wl_shm *shm = nullptr;
    zwlr_layer_shell_v1 *layer_shell = nullptr;
    wl_seat *seat = nullptr;
    wl_pointer *pointer = nullptr;
    wl_keyboard *keyboard = nullptr;
    output_info outputs[max_outputs];
    int noutputs = 0;
    xkb_context *xkb = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
    // Last known pointer position in surface coordinates. It is copied into button, key and window
    // events as well, since Wayland sends no position with those.
    double px = 0, py = 0;
    kv_event queue[queue_size];
    // Ring buffer: qhead is the oldest event and qlen the number held. With qhead 250 and qlen 10,
    // the next event goes to slot 260 % 256 = 4.
    int qhead = 0, qlen = 0;
    bool dead = false;
};

conn C;

void push(const kv_event &ev) {
    if (C.qlen == queue_size) {
        // A full queue drops the oldest event: by then the screen is far
        // behind anyway, and the newest input is what the user sees next.
        C.qhead = (C.qhead + 1) % queue_size;
        C.qlen--;
    }
    C.queue[(C.qhead + C.qlen) % queue_size] = ev;
    C.qlen++;
}

void push_kind(int kind) {
    kv_event ev{};
    ev.kind = kind;
    ev.x = C.px;
    ev.y = C.py;
    push(ev);
}

// A null ev still removes the oldest event and returns true.
bool pop(kv_event *ev) {
    if (C.qlen == 0)
        return false;
    if (ev)
        *ev = C.queue[C.qhead];
    C.qhead = (C.qhead + 1) % queue_size;
    C.qlen--;
    return true;
}

// Outputs.

void out_geometry(void *, wl_output *, int32_t, int32_t, int32_t, int32_t, int32_t, const char *,
                  const char *, int32_t) {}
// An output may list several modes, and only the one flagged as current sets the size. These are
// the mode's own pixels, with neither scale nor rotation applied.
void out_mode(void *data, wl_output *, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto *o = static_cast<output_info *>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        o->mon.width = w;
        o->mon.height = h;
    }
}
// The compositor sends done after a group of property changes, so a new mode, scale and name
// together give one event instead of three.
void out_done(void *, wl_output *) {
    push_kind(KV_EV_OUTPUT);
}
void out_scale(void *data, wl_output *, int32_t factor) {
    static_cast<output_info *>(data)->mon.scale = factor;
}
// Names longer than 63 bytes are cut to fit the array with its terminator.
void out_name(void *data, wl_output *, const char *name) {
    auto *o = static_cast<output_info *>(data);
    std::snprintf(o->mon.name, sizeof o->mon.name, "%s", name ? name : "");
}
void out_description(void *, wl_output *, const char *) {}
const wl_output_listener output_listener = {out_geometry, out_mode, out_done,
                                            out_scale,    out_name, out_description};

// Pointer.

void ptr_enter(void *, wl_pointer *, uint32_t, wl_surface *, wl_fixed_t x, wl_fixed_t y) {
    // Entering counts as motion because the compositor need not send a separate motion event.
    // Without this, a click right after entering would carry the old position.
    C.px = wl_fixed_to_double(x);
    C.py = wl_fixed_to_double(y);
    push_kind(KV_EV_MOTION);
}
void ptr_leave(void *, wl_pointer *, uint32_t, wl_surface *) {
    push_kind(KV_EV_LEAVE);
}
void ptr_motion(void *, wl_pointer *, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    C.px = wl_fixed_to_double(x);
    C.py = wl_fixed_to_double(y);
    push_kind(KV_EV_MOTION);
}
void ptr_button(void *, wl_pointer *, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    kv_event ev{};
    ev.kind = state == WL_POINTER_BUTTON_STATE_PRESSED ? KV_EV_BUTTON : KV_EV_RELEASE;
    ev.x = C.px;
    ev.y = C.py;
    // Buttons other than these three still produce an event, with button 0.
    ev.button = button == BTN_LEFT ? 1 : button == BTN_MIDDLE ? 2 : button == BTN_RIGHT ? 3 : 0;
    push(ev);
}
// libwayland calls through the listener table without checking for null, so events of no interest
// still need an empty handler.
void ptr_axis(void *, wl_pointer *, uint32_t, uint32_t, wl_fixed_t) {}
void ptr_frame(void *, wl_pointer *) {}
void ptr_axis_source(void *, wl_pointer *, uint32_t) {}
void ptr_axis_stop(void *, wl_pointer *, uint32_t, uint32_t) {}
void ptr_axis_discrete(void *, wl_pointer *, uint32_t, int32_t) {}
const wl_pointer_listener pointer_listener = {ptr_enter,       ptr_leave,     ptr_motion,
                                              ptr_button,      ptr_axis,      ptr_frame,
                                              ptr_axis_source, ptr_axis_stop, ptr_axis_discrete};

// Keyboard.

void kb_keymap(void *, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    // The descriptor belongs to this handler, so each way out has to close it. After mmap it can
    // be closed at once, because the mapping stays valid without it.
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
        close(fd);
        return;
    }
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return;
    // strnlen stops at the terminator, or at size if there is none, so parsing does not run past
    // the mapping.
    xkb_keymap *km = xkb_keymap_new_from_buffer(
        C.xkb, static_cast<const char *>(map), strnlen(static_cast<const char *>(map), size),
        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(map, size);
    if (!km)
        return;
    xkb_state *st = xkb_state_new(km);
    if (!st) {
        xkb_keymap_unref(km);
        return;
    }
    // The old keymap is released only once the new keymap and state both exist, so a keymap that
    // fails to compile leaves the keyboard working as before. On the first keymap both old
    // pointers are null, which the unref calls accept.
    xkb_state_unref(C.state);
    xkb_keymap_unref(C.keymap);
    C.keymap = km;
    C.state = st;
}
void kb_enter(void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *) {}
void kb_leave(void *, wl_keyboard *, uint32_t, wl_surface *) {}
// Keys that arrive before a usable keymap are dropped, as there is nothing to translate them with.
// The symbol already reflects the modifiers: Shift with the A key gives the capital letter and
// also sets KV_MOD_SHIFT. For example, Escape is evdev code 1 and is looked up as 9.
void kb_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    if (!C.state)
        return;
    kv_event ev{};
    ev.kind = state == WL_KEYBOARD_KEY_STATE_PRESSED ? KV_EV_KEY : KV_EV_KEY_UP;
    ev.x = C.px;
    ev.y = C.py;
    // Wayland key codes are evdev codes; XKB's are 8 higher.
    ev.sym = xkb_state_key_get_one_sym(C.state, key + 8);
    // The query returns -1 when the keymap has no such modifier, so the test is for more than 0
    // and not just nonzero.
    if (xkb_state_mod_name_is_active(C.state, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0)
        ev.mods |= KV_MOD_SHIFT;
    if (xkb_state_mod_name_is_active(C.state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0)
        ev.mods |= KV_MOD_CTRL;
    if (xkb_state_mod_name_is_active(C.state, XKB_MOD_NAME_ALT, XKB_STATE_MODS_EFFECTIVE) > 0)
        ev.mods |= KV_MOD_ALT;
    push(ev);
}
void kb_modifiers(void *, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched,
                  uint32_t locked, uint32_t group) {
    // The compositor tracks the modifiers, and this copies its result into the state that kb_key
    // reads. The two zeros are the depressed and latched layouts; the active group is passed as
    // the locked layout.
    if (C.state)
        xkb_state_update_mask(C.state, depressed, latched, locked, 0, 0, group);
}
void kb_repeat(void *, wl_keyboard *, int32_t, int32_t) {}
const wl_keyboard_listener keyboard_listener = {kb_keymap, kb_enter,     kb_leave,
                                                kb_key,    kb_modifiers, kb_repeat};

// Seat: pointer and keyboard come and go with the capabilities.

void seat_caps(void *, wl_seat *seat, uint32_t caps) {
    // The event carries the full current set, not a change, so it is compared with the devices
    // already held. A repeated event therefore neither creates a second pointer nor releases one
    // twice.
    bool has_ptr = caps & WL_SEAT_CAPABILITY_POINTER;
    bool has_kb = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (has_ptr && !C.pointer) {
        C.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(C.pointer, &pointer_listener, nullptr);
    } else if (!has_ptr && C.pointer) {
        wl_pointer_release(C.pointer);
        C.pointer = nullptr;
    }
    if (has_kb && !C.keyboard) {
        C.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(C.keyboard, &keyboard_listener, nullptr);
    } else if (!has_kb && C.keyboard) {
        wl_keyboard_release(C.keyboard);
        C.keyboard = nullptr;
    }
}
void seat_name(void *, wl_seat *, const char *) {}
const wl_seat_listener seat_listener = {seat_caps, seat_name};

// Registry.

void reg_global(void *, wl_registry *reg, uint32_t name, const char *iface, uint32_t version) {
    // The first global of each kind wins, except outputs, which are collected up to max_outputs.
    // The version limits matter: a newer version could send events for which the listener tables
    // here have no entry. Raise a limit only together with its table.
    if (std::strcmp(iface, wl_compositor_interface.name) == 0 && !C.compositor) {
        C.compositor = static_cast<wl_compositor *>(
            wl_registry_bind(reg, name, &wl_compositor_interface, std::min(version, 4u)));
    } else if (std::strcmp(iface, wl_shm_interface.name) == 0 && !C.shm) {
        C.shm = static_cast<wl_shm *>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
    } else if (std::strcmp(iface, zwlr_layer_shell_v1_interface.name) == 0 && !C.layer_shell) {
        C.layer_shell = static_cast<zwlr_layer_shell_v1 *>(
            wl_registry_bind(reg, name, &zwlr_layer_shell_v1_interface, std::min(version, 4u)));
    } else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !C.seat) {
        C.seat = static_cast<wl_seat *>(
            wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 5u)));
        // Adding the listener right here lets the second round trip in kvwl_connect deliver the
        // capabilities.
        wl_seat_add_listener(C.seat, &seat_listener, nullptr);
    } else if (std::strcmp(iface, wl_output_interface.name) == 0 && C.noutputs < max_outputs) {
        output_info &o = C.outputs[C.noutputs++];
        o.global = name;
        // The scale starts at 1 because an output that never reports one is unscaled.
        o.mon.scale = 1;
        o.out = static_cast<wl_output *>(
            wl_registry_bind(reg, name, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(o.out, &output_listener, &o);
    }
}

// Removal is reported for globals of any kind, and names that match no output are ignored. Later
// outputs move down one place, so indices obtained earlier from kvwl_outputs may then mean another
// output.
void reg_remove(void *, wl_registry *, uint32_t name) {
    for (int i = 0; i < C.noutputs; i++) {
        if (C.outputs[i].global != name)
            continue;
        wl_output_destroy(C.outputs[i].out);
        for (int j = i + 1; j < C.noutputs; j++) {
            C.outputs[j - 1] = C.outputs[j];
            // Without this, later events for a moved output would be written to its former slot.
            // Removing slot 0 of 3 moves slots 1 and 2 to 0 and 1, and both need their new
            // address.
            wl_output_set_user_data(C.outputs[j - 1].out, &C.outputs[j - 1]);
        }
        C.noutputs--;
        push_kind(KV_EV_OUTPUT);
        return;
    }
}
const wl_registry_listener registry_listener = {reg_global, reg_remove};

// The monotonic clock keeps timeouts right when the wall clock is set.
long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A Wayland display error is permanent. The first call to see it sets dead and queues one
// KV_EV_CLOSED; later calls just return false, so the caller is not flooded with close events.
bool check_alive() {
    if (C.display && !C.dead && wl_display_get_error(C.display) != 0) {
        C.dead = true;
        push_kind(KV_EV_CLOSED);
    }
    return C.display && !C.dead;
}

} // namespace

// The layer listener and both buffers' listeners hold addresses inside this struct, so it lives on
// the heap and never moves.
struct kvwl_window {
    wl_surface *surface = nullptr;
    zwlr_layer_surface_v1 *layer = nullptr;
    int w = 0, h = 0;
    bool configured = false;
    bool closed = false;
    // Set when kvwl_begin found no free buffer: the next release asks for
    // the frame that could not be drawn.
    bool want_frame = false;
    // Two buffers let the next frame be drawn while the compositor still reads the last one.
    buffer bufs[2];
    // Set only between kvwl_begin and kvwl_end.
    buffer *drawing = nullptr;
};

namespace {

void layer_configure(void *data, zwlr_layer_surface_v1 *ls, uint32_t serial, uint32_t w,
                     uint32_t h) {
    auto *win = static_cast<kvwl_window *>(data);
    // A configure must be acknowledged before the commit that answers it. A width or height of 0
    // leaves the choice to the client, so the earlier value stays. Only the size is recorded here;
    // kvwl_begin replaces the buffers when the next frame is drawn.
    zwlr_layer_surface_v1_ack_configure(ls, serial);
    if (w > 0)
        win->w = int(std::min(w, 32767u));
    if (h > 0)
        win->h = int(std::min(h, 32767u));
    win->configured = true;
    push_kind(KV_EV_CONFIGURE);
}
void layer_closed(void *data, zwlr_layer_surface_v1 *) {
    // Nothing is freed here: the caller still owns the window and has to pass it to kvwl_destroy.
    // Until then kvwl_begin returns null for it.
    static_cast<kvwl_window *>(data)->closed = true;
    push_kind(KV_EV_CLOSED);
}
const zwlr_layer_surface_v1_listener layer_listener = {layer_configure, layer_closed};

void free_buffer(buffer &b) {
    // The cairo surface points into the mapping, so it goes before munmap. Resetting the struct at
    // the end makes a second call do nothing.
    if (b.surface)
        cairo_surface_destroy(b.surface);
    if (b.buf)
        wl_buffer_destroy(b.buf);
    if (b.data)
        munmap(b.data, b.size);
    b = buffer{};
}

void buffer_released(void *data, wl_buffer *) {
    auto *b = static_cast<buffer *>(data);
    b->busy = false;
    // Clearing the flag first means one missed frame gives one expose event, even if both buffers
    // come back together.
    if (b->want_frame && *b->want_frame) {
        *b->want_frame = false;
        push_kind(KV_EV_EXPOSE);
    }
}

// Replaces whatever b held, so b must not be busy. On failure b may be partly filled, and the
// caller is expected to pass it to free_buffer.
bool make_buffer(kvwl_window *win, buffer &b, int w, int h) {
    free_buffer(b);
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
    if (stride <= 0)
        return false;
    std::size_t size = std::size_t(stride) * std::size_t(h);
    // The pool size is sent as a signed 32-bit number. An 800 by 600 window needs 3200 * 600 =
    // 1920000 bytes, while 32767 by 32767 would need over 4 GB and is refused here.
    if (size > 0x7fffffffu)
        return false;
    int fd = memfd_create("kavrin-shm", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return false;
    }
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return false;
    }
    wl_shm_pool *pool = wl_shm_create_pool(C.shm, fd, int(size));
    b.buf = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicated the descriptor when the
    // request was queued, so both can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    static const wl_buffer_listener listener = {buffer_released};
    wl_buffer_add_listener(b.buf, &listener, &b);
    b.data = data;
    b.size = size;
    b.w = w;
    b.h = h;
    b.surface = cairo_image_surface_create_for_data(static_cast<unsigned char *>(data),
                                                    CAIRO_FORMAT_ARGB32, w, h, stride);
    b.want_frame = &win->want_frame;
    return cairo_surface_status(b.surface) == CAIRO_STATUS_SUCCESS;
}

// Reads and dispatches whatever the compositor sent, waiting at most
// timeout_ms. Returns false when the connection is gone.
bool pump(int timeout_ms) {
    if (!check_alive())
        return false;
    wl_display *d = C.display;
    // prepare_read refuses while undispatched events are queued, so those are handled first. Once
    // it succeeds, it must be matched by exactly one read or cancel, which the branches after the
    // poll ensure.
    while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0)
            return check_alive();
    }
    // The dispatching above may already have produced events for the caller, so what follows only
    // looks and does not wait.
    if (C.qlen > 0)
        timeout_ms = 0;
    // EAGAIN means the socket is full, so this waits until it can be written. Requests left unsent
    // could keep the compositor from ever sending the awaited reply.
    while (wl_display_flush(d) < 0 && errno == EAGAIN) {
        pollfd out{wl_display_get_fd(d), POLLOUT, 0};
        if (poll(&out, 1, timeout_ms) <= 0)
            break;
    }
    pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    if (r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)))
        wl_display_read_events(d);
    else
        wl_display_cancel_read(d);
    // Reading only queues the events; the listeners run here and fill C.queue. An error is picked
    // up by check_alive.
    wl_display_dispatch_pending(d);
    return check_alive();
}

} // namespace

int kvwl_has_layer() {
    return C.display && C.layer_shell ? 1 : 0;
}

int kvwl_connect() {
    // A second call reuses the connection. One that has died is not reopened, so the result then
    // stays 0.
    if (C.display)
        return C.dead ? 0 : 1;
    C.display = wl_display_connect(nullptr);
    if (!C.display)
        return 0;
    C.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    C.registry = wl_display_get_registry(C.display);
    wl_registry_add_listener(C.registry, &registry_listener, nullptr);
    // The first round trip announces the globals, the second their initial
    // state (seat capabilities, output modes).
    if (wl_display_roundtrip(C.display) < 0 || wl_display_roundtrip(C.display) < 0) {
        wl_display_disconnect(C.display);
        C = conn{};
        return 0;
    }
    // A missing layer shell is not a failure here, so callers check kvwl_has_layer before relying
    // on kvwl_layer. Resetting C on failure lets a later call start again.
    if (!C.compositor || !C.shm) {
        wl_display_disconnect(C.display);
        C = conn{};
        return 0;
    }
    return 1;
}

int kvwl_outputs(kv_mon *mons, int max) {
    int n = std::min(C.noutputs, std::max(max, 0));
    for (int i = 0; i < n; i++)
        mons[i] = C.outputs[i].mon;
    return n;
}

kvwl_window *kvwl_layer(const char *name, int layer, int output, int anchor, int width, int height,
                        int margin_top, int margin_right, int margin_bottom, int margin_left,
                        int exclusive, int keyboard) {
    if (!check_alive() || !C.layer_shell || !C.compositor)
        return nullptr;
    auto *win = new kvwl_window;
    wl_output *out = nullptr;
    // Index 1 picks the first announced output, 2 the second. With 0 or an index out of range, out
    // stays null and the compositor chooses.
    if (output > 0 && output <= C.noutputs)
        out = C.outputs[output - 1].out;
    win->surface = wl_compositor_create_surface(C.compositor);
    win->layer = zwlr_layer_shell_v1_get_layer_surface(
        C.layer_shell, win->surface, out, uint32_t(std::clamp(layer, 0, 3)), name ? name : "");
    zwlr_layer_surface_v1_add_listener(win->layer, &layer_listener, win);
    zwlr_layer_surface_v1_set_size(win->layer, uint32_t(std::max(width, 0)),
                                   uint32_t(std::max(height, 0)));
    // The bits are those of the protocol: 15 ties the surface to all four edges, and 13 (top, left
    // and right) makes a bar along the top.
    zwlr_layer_surface_v1_set_anchor(win->layer, uint32_t(anchor & 15));
    zwlr_layer_surface_v1_set_margin(win->layer, margin_top, margin_right, margin_bottom,
                                     margin_left);
    zwlr_layer_surface_v1_set_exclusive_zone(win->layer, exclusive);
    zwlr_layer_surface_v1_set_keyboard_interactivity(win->layer, keyboard ? 1 : 0);
    // The protocol wants a first commit without a buffer; the compositor answers it with the
    // configure awaited below.
    wl_surface_commit(win->surface);
    // This has to come before the loop, where layer_configure stores the real size; set later, it
    // would overwrite that size.
    win->w = width;
    win->h = height;
    // The first configure gives the size; without it nothing may be drawn.
    long deadline = now_ms() + 5000;
    while (!win->configured && !win->closed) {
        long left = deadline - now_ms();
        if (left <= 0 || !pump(int(left)))
            break;
    }
    // A size can still be 0 here if the caller asked for 0 and the compositor left the choice
    // open.
    if (!win->configured || win->closed || win->w <= 0 || win->h <= 0) {
        kvwl_destroy(win);
        return nullptr;
    }
    // The size is known by now; the configure event itself only asks for
    // the first frame, which the caller draws anyway.
    kv_event ev;
    int kept = 0;
    kv_event keep[queue_size];
    // The queue is emptied completely before anything is pushed back, since pushing while popping
    // would never finish. keep is as large as the queue, so it cannot overflow, and the order of
    // the events is preserved.
    while (pop(&ev))
        if (ev.kind != KV_EV_CONFIGURE)
            keep[kept++] = ev;
    for (int i = 0; i < kept; i++)
        push(keep[i]);
    return win;
}

cairo_t *kvwl_begin(kvwl_window *win, int *w, int *h) {
    if (!win || !win->configured || win->closed || !check_alive() || win->w <= 0 || win->h <= 0)
        return nullptr;
    buffer *b = nullptr;
    for (buffer &c : win->bufs) {
        if (!c.busy) {
            b = &c;
            break;
        }
    }
    if (!b) {
        win->want_frame = true;
        return nullptr;
    }
    // Only the chosen free buffer is rebuilt after a resize. The other may still be on screen at
    // the old size and is replaced when its turn comes.
    if (!b->buf || b->w != win->w || b->h != win->h) {
        if (!make_buffer(win, *b, win->w, win->h)) {
            free_buffer(*b);
            return nullptr;
        }
    }
    win->drawing = b;
    if (w)
        *w = b->w;
    if (h)
        *h = b->h;
    // The caller must hand this context to kvwl_end. A reused buffer still holds the pixels of an
    // earlier frame, so the caller has to repaint or clear everything.
    return cairo_create(b->surface);
}

void kvwl_end(kvwl_window *win, cairo_t *cr) {
    if (cr)
        cairo_destroy(cr);
    if (!win || !win->drawing)
        return;
    buffer *b = win->drawing;
    win->drawing = nullptr;
    // Cairo may hold back drawing, so it is flushed before the compositor can read the pixels.
    // Attach and damage take effect together at the commit.
    cairo_surface_flush(b->surface);
    wl_surface_attach(win->surface, b->buf, 0, 0);
    wl_surface_damage_buffer(win->surface, 0, 0, b->w, b->h);
    wl_surface_commit(win->surface);
    // The release can't be missed by setting this after the commit, because listeners run only
    // when events are dispatched.
    b->busy = true;
    wl_display_flush(C.display);
}

int kvwl_next_fds(kv_event *ev, int timeout_ms, const int *fds, int nfds) {
    (void)fds;
    (void)nfds;
    if (pop(ev))
        return 1;
    // A deadline of -1 stands for no limit. The time left is worked out again on each pass,
    // because a pump may end early with events that queue nothing.
    long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        int left = deadline < 0 ? -1 : int(std::max(0L, deadline - now_ms()));
        if (!C.display || C.dead) {
            // Without a connection there is nothing to wait for but time.
            if (left != 0)
                poll(nullptr, 0, left < 0 ? 1000 : left);
            return pop(ev) ? 1 : 0;
        }
        // The result can be ignored: if the connection just died, check_alive has queued
        // KV_EV_CLOSED and the pop below returns it.
        pump(left);
        if (pop(ev))
            return 1;
        if (deadline >= 0 && now_ms() >= deadline)
            return 0;
    }
}

int kvwl_next(kv_event *ev, int flags) {
    (void)flags;
    if (pop(ev))
        return 1;
    if (check_alive()) {
        // Handles only events already read from the socket. Fetching new ones is left to
        // kvwl_next_fds.
        wl_display_dispatch_pending(C.display);
        return pop(ev) ? 1 : 0;
    }
    return 0;
}

void kvwl_destroy(kvwl_window *win) {
    if (!win)
        return;
    // End any frame first, since this unmaps the pixels its context draws into. The layer surface
    // must be destroyed before the wl_surface it gives a role to. Events already queued remain,
    // which does no harm because they hold no window pointer.
    for (buffer &b : win->bufs)
        free_buffer(b);
    if (win->layer)
        zwlr_layer_surface_v1_destroy(win->layer);
    if (win->surface)
        wl_surface_destroy(win->surface);
    if (C.display)
        wl_display_flush(C.display);
    delete win;
}
