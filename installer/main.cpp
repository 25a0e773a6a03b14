// kavrin-installer: the full-screen graphical installer. main parses the
// command line and picks the hit-list, screenshot or normal mode.
#include "installer.h"
#include "modes.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Command-line handling ahead of the three modes. Options are scanned before the palette, fonts
// and language are set up, so a malformed call ends early with the usage text. That setup is
// shared, and the chosen mode's return value becomes the exit status.
int usage() {
    std::fputs("usage: kavrin-installer [--shot DIR]\n", stderr);
    return EXIT_USAGE;
}

bool starts_with_digit(const char *s) {
    return s[0] >= '0' && s[0] <= '9';
}

} // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, "");
    int initial_lang = lang_from_env();
    if (const char *up = std::getenv("KAVRIN_INSTALLER_UP"))
        std::snprintf(up_path, sizeof up_path, "%s", up);

    const char *shot_dir = nullptr;
    int shot_w = 1024, shot_h = 768;
    // There is no step in the loop header: each branch advances i by as many arguments as it took.
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        if (std::strcmp(a, "--hits") == 0)
            break;
        if (std::strcmp(a, "--fake-disks") == 0) {
            fake = 1;
            i++;
            continue;
        }
        if (std::strcmp(a, "--shot") != 0 || i + 1 >= argc)
            return usage();
        shot_dir = argv[i + 1];
        i += 2;
        // The size is optional and needs two arguments: "--shot out 800 600" sets 800x600, while
        // "--shot out" keeps 1024x768.
        if (i + 1 < argc && starts_with_digit(argv[i])) {
            long w = std::strtol(argv[i], nullptr, 10);
            long h = std::strtol(argv[i + 1], nullptr, 10);
            if (w < 1 || w > max_side || h < 1 || h > max_side)
                return usage();
            shot_w = int(w);
            shot_h = int(h);
            i += 2;
        }
    }

    init_palette();
    kv_init("Noto Sans CJK TC", 0, "Yaru", 13.0);
    set_lang(initial_lang);
    // Skipping two entries makes W the first value hits_mode sees.
    if (argc > 1 && std::strcmp(argv[1], "--hits") == 0)
        return hits_mode(argc - 2, argv + 2);
    if (shot_dir)
        return shot_mode(shot_dir, shot_w, shot_h);
    return normal_mode();
}
