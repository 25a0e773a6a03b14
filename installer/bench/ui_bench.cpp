// Benchmark helper for the pages: installer-ui-bench MODE ...
//   time PAGE W H N    draws PAGE (screenshot sample state, English) N times
//                      at W x H and prints the median milliseconds per frame
//   frames PAGE W H N  the same drawing, printing nothing (for whole-run timing)
//   paint W H N        N bare frames: the background gradients and the card,
//                      painted once with cairo alone and copied, no text
//   png DIR W H        98 bare frames written as PNG files into DIR, as the
//                      screenshot mode writes its pictures
#include "installer.h"
#include "modes.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void setup(int p) {
    init_palette();
    kv_init("Noto Sans CJK TC", 0, "Yaru", 13.0);
    set_lang(2);
    fake = 1;
    scan_disks();
    shot_sample_state(p);
}

// What any frame costs with cairo alone: the window's gradients and the
// translucent rounded card over them, drawn once into an image as the
// installer does, and copied.
void bare_background(cairo_t *cr, int w, int h) {
    cairo_pattern_t *lin = cairo_pattern_create_linear(0, 0, w, h);
    cairo_pattern_add_color_stop_rgb(lin, 0, 0.2, 0.36, 0.66);
    cairo_pattern_add_color_stop_rgb(lin, 0.5, 0.52, 0.42, 0.74);
    cairo_pattern_add_color_stop_rgb(lin, 1, 0.98, 0.62, 0.48);
    cairo_set_source(cr, lin);
    cairo_paint(cr);
    cairo_pattern_destroy(lin);
    cairo_pattern_t *glow =
        cairo_pattern_create_radial(0.7 * w, 0.35 * h, 0, 0.7 * w, 0.35 * h, 0.55 * w);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 1, 1, 0.22);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 1, 1, 0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
}

void bare_frame(cairo_t *cr, int w, int h) {
    static cairo_surface_t *bg = nullptr;
    if (!bg) {
        bg = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        cairo_t *b = cairo_create(bg);
        bare_background(b, w, h);
        double cw = std::min(0.84 * w, 0.96 * w), ch = std::min(0.86 * h, 0.96 * h);
        kv_rrect(b, (w - cw) / 2, (h - ch) / 2, cw, ch, 14, 14);
        cairo_set_source_rgba(b, 1, 1, 1, 0.9);
        cairo_fill(b);
        cairo_destroy(b);
    }
    cairo_set_source_surface(cr, bg, 0, 0);
    cairo_paint(cr);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 64;
    const char *mode = argv[1];
    bool timed = !std::strcmp(mode, "time");
    if ((timed || !std::strcmp(mode, "frames")) && argc == 6) {
        int p = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        int n = std::max(1, std::atoi(argv[5]));
        setup(p);
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        std::vector<double> ms;
        // The first frame builds the cached background and loads the fonts.
        for (int i = 0; i < n + 1; i++) {
            double t0 = now();
            cairo_t *cr = cairo_create(s);
            draw_page(cr, w, h);
            cairo_destroy(cr);
            cairo_surface_flush(s);
            if (i > 0)
                ms.push_back(now() - t0);
        }
        cairo_surface_destroy(s);
        if (timed) {
            std::sort(ms.begin(), ms.end());
            std::printf("%.3f\n", ms[ms.size() / 2]);
        }
        return 0;
    }
    if (!std::strcmp(mode, "paint") && argc == 5) {
        int w = std::atoi(argv[2]), h = std::atoi(argv[3]), n = std::atoi(argv[4]);
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        for (int i = 0; i < n; i++) {
            cairo_t *cr = cairo_create(s);
            bare_frame(cr, w, h);
            cairo_destroy(cr);
            cairo_surface_flush(s);
        }
        cairo_surface_destroy(s);
        return 0;
    }
    if (!std::strcmp(mode, "png") && argc == 5) {
        int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        for (int i = 0; i < 98; i++) {
            cairo_t *cr = cairo_create(s);
            bare_frame(cr, w, h);
            cairo_destroy(cr);
            char path[400];
            std::snprintf(path, sizeof path, "%s/bare-%02d.png", argv[2], i);
            cairo_surface_write_to_png(s, path);
        }
        cairo_surface_destroy(s);
        return 0;
    }
    return 64;
}
