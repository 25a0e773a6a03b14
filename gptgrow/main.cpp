// kavrin-gptgrow: moves a disk's backup GPT to the true end of the disk and
// grows the last partition up to it.
#include "gpt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>

namespace {

constexpr int exit_done = 0;
constexpr int exit_error = 1;
constexpr int exit_nothing_to_do = 2;

constexpr std::string_view dry_run_flag = "-n";

struct command_line {
    bool valid = false;
    bool dry_run = false;
    const char *disk = nullptr;
};

// "-n" counts only as the first argument, and exactly one DISK follows.
command_line parse(int argc, char **argv) {
    command_line c;
    if (argc == 3 && argv[1] == dry_run_flag) {
        c.valid = true;
        c.dry_run = true;
        c.disk = argv[2];
    } else if (argc == 2 && argv[1] != dry_run_flag) {
        c.valid = true;
        c.disk = argv[1];
    }
    return c;
}

int fail(gptgrow::status s) {
    std::string_view text = gptgrow::message(s);
    std::fprintf(stderr, "kavrin-gptgrow: %.*s\n", static_cast<int>(text.size()), text.data());
    return exit_error;
}

} // namespace

int main(int argc, char **argv) {
    command_line args = parse(argc, argv);
    if (!args.valid) {
        std::fputs("usage: kavrin-gptgrow [-n] DISK\n", stderr);
        return exit_error;
    }

    kavrin::unique_fd fd(::open(args.disk, (args.dry_run ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!fd) {
        // The open failure is the one message in perror form: the path and
        // the system's text, without the program name.
        std::perror(args.disk);
        return exit_error;
    }
    gptgrow::fd_disk disk(std::move(fd));

    gptgrow::grow_plan plan;
    gptgrow::status s = gptgrow::plan_grow(disk, plan);
    if (s == gptgrow::status::nothing_to_do) {
        std::puts("OK nothing to do");
        return exit_nothing_to_do;
    }
    if (s != gptgrow::status::ok)
        return fail(s);

    std::printf("GROW part=%d start=%llu old_end=%llu new_end=%llu disk_sectors=%llu\n",
                static_cast<int>(plan.part), static_cast<unsigned long long>(plan.start),
                static_cast<unsigned long long>(plan.old_end),
                static_cast<unsigned long long>(plan.new_end),
                static_cast<unsigned long long>(plan.disk_sectors));
    // The line is what the installer's log keeps of this run; get it out
    // before the disk is touched.
    std::fflush(stdout);
    if (args.dry_run)
        return exit_done;

    s = gptgrow::apply_grow(disk, plan);
    if (s != gptgrow::status::ok)
        return fail(s);
    return exit_done;
}
