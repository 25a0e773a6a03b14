// Hit-list mode, screenshot mode and the normal main loop.
#include "modes.h"
#include "installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

// Puts the shared installer state (page, selection, focus, progress) in place and draws from it.
// The hit list and the screenshots render into a cairo image in memory and need no compositor; the
// first prints the rectangles recorded while drawing, the second saves a picture per language and
// page. The normal mode opens a layer-shell window and loops until exit_code is no longer
// negative. In each pass, events change the state, the backend is polled while installing, and the
// window is redrawn if dirty is set.
constexpr std::size_t shot_path_max = 299;

// Accepts a number only if it fills the whole string and lies in lo..hi: "12" passes, while "",
// "12x" and a value that overflows long fail. On failure *out is left as it was.
bool parse_int(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || errno || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// DISKS: comma-separated name:bytes:state, at most max_disks. Each item is
// taken whole, however long its name: only the record's name is cut.
bool parse_disks(std::string_view list) {
    // The shared table is filled in place, so a malformed item leaves the items before it in
    // disks.
    ndisks = 0;
    while (!list.empty() && ndisks < max_disks) {
        std::size_t comma = list.find(',');
        // On the last item comma is npos, and substr then takes the rest of the list.
        std::string_view item = list.substr(0, comma);
        std::size_t c1 = item.find(':');
        // For "sda:1000:0" c1 is 3 and c2 is 8, which gives the name "sda", the bytes "1000" and
        // the state "0". An item with fewer than two colons fails the whole list.
        std::size_t c2 = c1 == item.npos ? item.npos : item.find(':', c1 + 1);
        if (c2 == item.npos)
            return false;
        disk &d = disks[ndisks++];
        d = disk{};
        // Names are cut at 31 characters.
        std::snprintf(d.name, sizeof d.name, "%.*s", int(std::min<std::size_t>(c1, 31)),
                      item.data());
        // A string_view into the list has no terminator of its own, so the fields are copied into
        // strings before the C number functions read them.
        std::string bytes(item.substr(c1 + 1, c2 - c1 - 1));
        std::string state(item.substr(c2 + 1));
        d.size = std::strtoull(bytes.c_str(), nullptr, 10);
        d.state = std::atoi(state.c_str());
        if (comma == list.npos)
            break;
        // After a trailing comma the list is empty here, which ends the loop without an error.
        list.remove_prefix(comma + 1);
    }
    return true;
}

// Set when the compositor went away or closed the window: nothing can be
// shown any more, which ends the program like a missing compositor.
bool window_lost = false;

// Redraws are only requested here, through dirty; the main loop does the drawing once the waiting
// events are handled.
void handle_event(const kv_event &ev) {
    switch (ev.kind) {
    case KV_EV_CLOSED:
        window_lost = true;
        exit_code = EXIT_NO_COMPOSITOR;
        break;
    case KV_EV_CONFIGURE:
    case KV_EV_EXPOSE:
    case KV_EV_OUTPUT:
        dirty = 1;
        break;
    case KV_EV_BUTTON:
        if (ev.button == 1)
            handle_click(ev.x, ev.y);
        break;
    case KV_EV_MOTION:
        handle_motion(ev.x, ev.y);
        break;
    case KV_EV_KEY:
        handle_key(ev.sym, ev.mods);
        break;
    case KV_EV_LEAVE:
        handle_leave();
        break;
    default:
        break;
    }
}

} // namespace

int hits_mode(int argc, char **argv) {
    // W H PAGE LANG CHECKED SEL DISKS, then the optional placeholder count.
    if (argc < 7)
        return EXIT_USAGE;
    long w, h, pg, lg, ck, sl, np = 0;
    // Page is held to 0..npages - 1, and the sides to 1..max_side so that the image stays within
    // its size limit.
    if (!parse_int(argv[0], 1, max_side, &w) || !parse_int(argv[1], 1, max_side, &h) ||
        !parse_int(argv[2], 0, npages - 1, &pg) || !parse_int(argv[3], -1000000, 1000000, &lg) ||
        !parse_int(argv[4], -1000000, 1000000, &ck) || !parse_int(argv[5], -1000000, 1000000, &sl))
        return EXIT_USAGE;
    if (argc >= 8 && !parse_int(argv[7], 0, 1000000, &np))
        return EXIT_USAGE;
    page = int(pg);
    set_lang(int(lg));
    checked = ck != 0;
    // The list is parsed before the selection is checked, because that check needs the final
    // ndisks.
    if (!parse_disks(argv[6]))
        return EXIT_USAGE;
    // A selection outside the table would draw rows that do not exist.
    sel = sl >= 0 && sl < ndisks ? int(sl) : -1;
    fake = 0;
    focus_id = 0;
    shot_parts = int(np);
    load_manifest();
    // The picture itself is thrown away. It exists because drawing the page is what fills hits.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        std::fprintf(stderr, "kavrin-installer: cannot create a %ldx%ld image\n", w, h);
        return 1;
    }
    cairo_t *cr = cairo_create(s);
    draw_page(cr, int(w), int(h));
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    for (int i = 0; i < nhits; i++)
        std::printf("%d %d %d %d %d\n", hits[i].id, hits[i].x, hits[i].y, hits[i].w, hits[i].h);
    // Output is buffered, so a failed write may show up only at the flush; it then turns into exit
    // status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void shot_sample_state(int p) {
    page = p;
    focus_id = default_focus();
    hover_id = 0;
    prog_pct = 50;
    // The confirmation box is ticked on the confirm page alone.
    checked = p == PAGE_CONFIRM;
    dd_frac = 0.6;
    std::snprintf(dd_speed, sizeof dd_speed, "233 MB/s");
    std::snprintf(prog_text, sizeof prog_text, "writing: 6144 of 12355 MiB");
    std::snprintf(err_msg, sizeof err_msg,
                  "writing failed (rc=1). /dev/nvme0n1 is now INCOMPLETE and will not "
                  "boot; start the installer again.");
    std::snprintf(err_log[0], sizeof err_log[0],
                  "  12955173888 bytes (13 GB, 12 GiB) copied, 60 s, 215 MB/s");
    nerr_log = 1;
    child = 0;
    child_done = 1;
    child_rc = 0;
    dry_done = 0;
    // The start time is set back 61 seconds from now, so the elapsed time in the pictures does not
    // depend on when they are made.
    t_start_ms = now_ms() - 61000;
}

int shot_mode(const char *dir, int width, int height) {
    // Indexed by page number, so the order must match the PAGE_ values.
    static const char *const suffix[npages] = {"1-lang",     "2-welcome", "3-disk", "4-confirm",
                                               "5-progress", "6-done",    "7-error"};
    fake = 1;
    load_manifest();
    scan_disks();
    // A new directory is made, as "--shot out" on a fresh checkout means;
    // its parent must exist, and pictures that still cannot be written are
    // not reported.
    mkdir(dir, 0755);
    // One image is reused for all pictures, so a page has to paint over what the previous one
    // left. The cairo context is new each time, which keeps clip, transform and line settings from
    // carrying over.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        std::fprintf(stderr, "kavrin-installer: cannot create a %dx%d image\n", width, height);
        return 1;
    }
    for (int l = 0; l < nlangs; l++) {
        set_lang(l);
        for (int p = 0; p < npages; p++) {
            shot_sample_state(p);
            cairo_t *cr = cairo_create(s);
            draw_page(cr, width, height);
            cairo_destroy(cr);
            char path[shot_path_max + 1];
            // Language code and page suffix make each name, as in "out/CODE-3-disk.png". A path
            // longer than shot_path_max bytes is cut.
            std::snprintf(path, sizeof path, "%s/%s-%s.png", dir, langs[l].code, suffix[p]);
            cairo_surface_write_to_png(s, path);
        }
    }
    cairo_surface_destroy(s);
    return 0;
}

int normal_mode() {
    // Only the presence of the variable counts; its value is not looked at.
    if (std::getenv("KAVRIN_INSTALLER_FAKE_DISKS"))
        fake = 1;
    load_manifest();
    if (!kvwl_has_layer() && !kvwl_connect()) {
        std::fputs("kavrin-installer: no Wayland compositor with layer-shell\n", stderr);
        return EXIT_NO_COMPOSITOR;
    }
    // Checked again because connecting can succeed on a compositor that does not offer
    // layer-shell.
    if (!kvwl_has_layer()) {
        std::fputs("kavrin-installer: the compositor has no layer-shell\n", stderr);
        return EXIT_NO_COMPOSITOR;
    }
    kvwl_outputs(kv_mons, 16);
    kvwl_window *win = kvwl_layer("kavrin-installer", 3, 0, 15, 0, 0, 0, 0, 0, 0, -1, 1);
    if (!win) {
        std::fputs("kavrin-installer: cannot create the window\n", stderr);
        return EXIT_NO_COMPOSITOR;
    }
    page = PAGE_LANG;
    focus_id = default_focus();
    draw(win);
    std::int64_t last_poll = now_ms();
    // No elapsed time equals -1, so the first poll requests a redraw.
    long last_secs = -1;
    while (exit_code < 0) {
        // Read once per pass, before the events. If an event switches to the install page, polling
        // starts with the next pass.
        bool installing = page == PAGE_INSTALL;
        kv_event ev;
        if (kvwl_next_fds(&ev, installing ? 500 : 3000, nullptr, 0)) {
            handle_event(ev);
            // Drains the events already waiting before anything is drawn, so a burst of pointer
            // motion costs one redraw. It stops as soon as an event sets exit_code.
            while (exit_code < 0 && kvwl_next(&ev, 0))
                handle_event(ev);
        }
        if (exit_code >= 0)
            break;
        std::int64_t now = now_ms();
        // The limit sits a little below the 500 ms wait, so a wait that runs its full time is
        // followed by a poll, while a stream of events cannot cause polls less than 450 ms apart.
        if (installing && now - last_poll > 449) {
            last_poll = now;
            int changed = poll_backend();
            long secs = long((now - t_start_ms) / 1000);
            // A new second is enough for a redraw, so the elapsed time keeps counting while the
            // backend reports nothing new.
            if (changed || secs != last_secs)
                dirty = 1;
            last_secs = secs;
        }
        if (dirty)
            draw(win);
    }
    kvwl_destroy(win);
    if (window_lost)
        std::fputs("kavrin-installer: the Wayland compositor closed the window\n", stderr);
    return exit_code;
}
