// Benchmark helper for the install page: installer-run-bench MODE ROUNDS
//   poll   poll_backend over the progress file and log in /tmp
//   read   the same files read as poll_backend reads them, without parsing
//   draw   the install page drawn at 1024x768, as on every redraw
//   paint  one full-window paint of the same size: the floor of any redraw
// Prints nothing; the caller times whole runs.
#include "backend.h"
#include "installer.h"

#include <cairo.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void read_like_poll(const char *path, off_t back, size_t max) {
    static char buf[8192 + 1];
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    ::fstat(fd, &st);
    off_t from = st.st_size > back ? st.st_size - back - 1 : 0;
    [[maybe_unused]] ssize_t n = ::pread(fd, buf, max + 1, from);
    ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return 64;
    const char *mode = argv[1];
    long rounds = std::atol(argv[2]);
    constexpr int w = 1024, h = 768;
    if (!std::strcmp(mode, "poll")) {
        for (long i = 0; i < rounds; ++i)
            poll_backend();
        return prog_pct == 42 ? 0 : 1;
    }
    if (!std::strcmp(mode, "read")) {
        for (long i = 0; i < rounds; ++i) {
            read_like_poll(prog_path, 8191, 8191);
            read_like_poll(log_path, 6000, 8191);
        }
        return 0;
    }
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(s);
    if (!std::strcmp(mode, "draw")) {
        init_palette();
        kv_init("Noto Sans CJK TC", 0, "Yaru", 13.0);
        set_lang(2);
        page = PAGE_INSTALL;
        prog_pct = 42;
        dd_frac = 0.6;
        std::snprintf(dd_speed, sizeof dd_speed, "233 MB/s");
        std::snprintf(prog_text, sizeof prog_text, "writing: 6144 of 12355 MiB");
        t_start_ms = now_ms() - 61000;
        for (long i = 0; i < rounds; ++i)
            draw_page(cr, w, h);
    } else if (!std::strcmp(mode, "paint")) {
        cairo_surface_t *bg = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        for (long i = 0; i < rounds; ++i) {
            cairo_set_source_surface(cr, bg, 0, 0);
            cairo_paint(cr);
        }
        cairo_surface_destroy(bg);
    } else {
        return 64;
    }
    cairo_surface_flush(s);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return 0;
}
