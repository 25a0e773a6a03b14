// Test helper: a virtual pointer and a virtual keyboard on the compositor's
// seat, created before the program under test starts and kept until the
// end, so the seat's capabilities never change while the program runs (an
// input device that appears later can lose its first event). Key presses
// then come from wtype; pointer input from the commands read on standard
// input, one per line:
//   move X Y     pointer to output position X, Y
//   click X Y    move there and press and release the left button
// Each command is answered with "ok" once the compositor has processed it.
// Arguments: the output's width and height.
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

wl_seat *seat;
zwlr_virtual_pointer_manager_v1 *pointer_manager;
zwp_virtual_keyboard_manager_v1 *keyboard_manager;

void global(void *, wl_registry *reg, uint32_t name, const char *iface, uint32_t) {
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !seat)
        seat = static_cast<wl_seat *>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
    else if (std::strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        pointer_manager = static_cast<zwlr_virtual_pointer_manager_v1 *>(
            wl_registry_bind(reg, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void global_remove(void *, wl_registry *, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

int fail(const char *what) {
    std::fprintf(stderr, "input_helper: %s\n", what);
    return 1;
}

bool send_keymap(zwp_virtual_keyboard_v1 *kb) {
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap *km =
        ctx ? xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char *text = km ? xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text)
        return false;
    std::size_t size = std::strlen(text) + 1;
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text, size) == ssize_t(size);
    if (ok)
        zwp_virtual_keyboard_v1_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    if (fd >= 0)
        close(fd);
    std::free(text);
    xkb_keymap_unref(km);
    xkb_context_unref(ctx);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return fail("usage: input_helper WIDTH HEIGHT");
    uint32_t width = uint32_t(std::atoi(argv[1])), height = uint32_t(std::atoi(argv[2]));
    wl_display *d = wl_display_connect(nullptr);
    if (!d)
        return fail("cannot connect");
    wl_registry *reg = wl_display_get_registry(d);
    wl_registry_add_listener(reg, &registry_listener, nullptr);
    wl_display_roundtrip(d);
    if (!seat || !pointer_manager || !keyboard_manager)
        return fail("the compositor lacks a seat or virtual input");
    zwlr_virtual_pointer_v1 *ptr =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
    zwp_virtual_keyboard_v1 *kb =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager, seat);
    if (!send_keymap(kb))
        return fail("no keymap");
    wl_display_roundtrip(d);
    std::puts("ready");
    std::fflush(stdout);

    uint32_t t = 1;
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[16];
        unsigned x = 0, y = 0;
        if (std::sscanf(line, "%15s %u %u", cmd, &x, &y) != 3)
            break;
        zwlr_virtual_pointer_v1_motion_absolute(ptr, t++, x, y, width, height);
        zwlr_virtual_pointer_v1_frame(ptr);
        if (std::strcmp(cmd, "click") == 0) {
            zwlr_virtual_pointer_v1_button(ptr, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(ptr);
            zwlr_virtual_pointer_v1_button(ptr, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(ptr);
        }
        if (wl_display_roundtrip(d) < 0)
            return fail("connection lost");
        std::puts("ok");
        std::fflush(stdout);
    }
    zwlr_virtual_pointer_v1_destroy(ptr);
    zwp_virtual_keyboard_v1_destroy(kb);
    wl_display_roundtrip(d);
    wl_display_disconnect(d);
    return 0;
}
