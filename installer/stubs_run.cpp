// Stand-ins for the disk discovery, the back end and the install, done and
// error pages until their real code joins the build (backend.cmake). Only
// what the page machine and the screenshot modes need to run.
#include "installer.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Holds the state the pages share and a small set of functions over it. scan_disks fills disks,
// ndisks and sel, which draw_disks and part_summary then read, so both show nothing before a scan.
// With fake set the scan gives a fixed list; without it the list is empty and nothing is selected.
// spawn_backend reports failure through err_msg and its result, and child keeps its start value.
disk disks[max_disks];
int ndisks = 0;
int sel = -1;
int fake = 0;
int shot_parts = -1;

std::uint64_t img_bytes = 12955173888ULL;
char img_name[96] = "";
pid_t child = 0;
int child_done = 0;
int child_rc = 0;
int prog_pct = 0;
char prog_text[200] = "";
double dd_frac = 0;
char dd_speed[64] = "";
char err_msg[400] = "";
char err_log[4][160];
int nerr_log = 0;
int dry_done = 0;
std::int64_t t_start_ms = 0;

void scan_disks() {
    static const disk demo[4] = {
        {"vda", "QEMU HARDDISK", "virtio", 786432000ULL, 1},
        {"sda", "QEMU HARDDISK", "sata", 8589934592ULL, 2},
        {"nvme0n1", "QEMU NVMe Ctrl", "nvme", 17179869184ULL, 0},
        {"sdb", "VBOX HARDDISK", "sata", 68719476736ULL, 0},
    };
    if (fake) {
        // The array needs room for four entries. Index 2, nvme0n1, is selected because it is the
        // first with state 0; draw_disks gives entries with another state an ID_UNUSABLE0 id.
        std::memcpy(disks, demo, sizeof demo);
        ndisks = 4;
        sel = 2;
        return;
    }
    ndisks = 0;
    sel = -1;
}

void human(std::uint64_t bytes, char *out, std::size_t outsize) {
    // 786432000 bytes are 0.73 GiB and print as "750 MiB"; 8589934592 print as "8.0 GiB". From 100
    // GiB on the decimal is dropped.
    double g = double(bytes) / (1ULL << 30);
    if (g >= 100)
        std::snprintf(out, outsize, "%.0f GiB", g);
    else if (g >= 1)
        std::snprintf(out, outsize, "%.1f GiB", g);
    else
        std::snprintf(out, outsize, "%.0f MiB", double(bytes) / (1 << 20));
}

void draw_disks(cairo_t *cr, double x, double y, double w, double h) {
    int visible = int((h - 10 * K) / (64 * K));
    if (visible < 1)
        visible = 1;
    // Scrolls just far enough to keep the selected row last in view: with 3 visible rows and sel
    // 4, first is 2. A sel of -1 starts at 0, as visible is at least 1.
    int first = sel >= visible ? sel - visible + 1 : 0;
    for (int i = first; i < ndisks && i < first + visible; i++) {
        double ry = y + (i - first) * 64 * K;
        kv_rrect(cr, x, ry, w, 56 * K, 10 * K, 10 * K);
        kv_rgba(cr, i == sel ? 0xE3EEFC : disks[i].state ? 0xEFEFF2 : P.row, 1.0);
        cairo_fill(cr);
        char line[80], size[40];
        human(disks[i].size, size, sizeof size);
        std::snprintf(line, sizeof line, "%s   %s", disks[i].name, size);
        ui_text(cr, 1, disks[i].state ? P.muted : P.text, line, x + 52 * K, ry + 56 * K * 0.34,
                15.5);
        // The id carries the disk's index, not its row on the screen, so it stays right when the
        // list is scrolled.
        hit(disks[i].state ? ID_UNUSABLE0 + i : ID_DISK0 + i, 0, x, ry, w, 56 * K);
    }
}

int part_summary(char lines[max_part_lines][part_line_size]) {
    // Guards the disks[sel] below, since sel is -1 when nothing is selected.
    if (sel < 0 || sel >= ndisks)
        return 0;
    // A count of 0 or more takes precedence over fake, and 0 gives no lines; -1 leaves the choice
    // to the code below.
    if (shot_parts >= 0) {
        int n = shot_parts < max_part_lines ? shot_parts : max_part_lines;
        for (int p = 1; p <= n; p++)
            std::snprintf(lines[p - 1], part_line_size, "%sp%d   1.0 GiB", disks[sel].name, p);
        return n;
    }
    if (fake) {
        std::snprintf(lines[0], part_line_size, "%sp1   1.0 GiB   DATA  ntfs", disks[sel].name);
        std::snprintf(lines[1], part_line_size, "%sp2   14.9 GiB   ext4", disks[sel].name);
        return 2;
    }
    return 0;
}

void load_manifest() {}

int spawn_backend() {
    std::snprintf(
        err_msg, sizeof err_msg, "%s",
        tr2("無法啟動安裝程式（kavrin-iso-install）。", "Cannot start kavrin-iso-install."));
    // Set even though the start fails, so elapsed times count from the attempt.
    t_start_ms = now_ms();
    return -1;
}

int poll_backend() {
    return 0;
}

const char *stage_name(int i) {
    static const char *const zh[5] = {"驗證安裝資料", "寫入系統映像", "擴充分割表",
                                      "檢查並擴充檔案系統", "寫入並完成"};
    static const char *const en[5] = {
        "Verifying the installer data", "Writing the system image", "Growing the partition table",
        "Checking and growing the file system", "Flushing and finishing"};
    if (i < 0 || i > 4)
        return "";
    return tr2(zh[i], en[i]);
}

void trace(const char *what, const char *data) {
    // Opened and closed on each call, so a line is handed to the system before the next step. If
    // the open fails, the line is dropped silently.
    if (FILE *f = std::fopen("/tmp/kavrin-installer.trace", "a")) {
        std::fprintf(f, "kavrin-installer: %s %s\n", what, data ? data : "");
        std::fclose(f);
    }
}

std::int64_t now_ms() {
    // The monotonic clock ignores changes to the wall clock; only differences between two results
    // mean anything.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void run_page_titles(int p, char *title, std::size_t tsize, char *sub, std::size_t ssize) {
    // Any page other than PAGE_INSTALL and PAGE_DONE gets the failure title, but only PAGE_ERROR
    // gets a subtitle.
    const char *t = p == PAGE_INSTALL ? tr2("正在安裝…", "Installing…")
                    : p == PAGE_DONE  ? tr2("安裝完成", "Installation finished")
                                      : tr2("安裝失敗", "Installation failed");
    std::snprintf(title, tsize, "%s", t);
    std::snprintf(sub, ssize, "%s",
                  p == PAGE_ERROR ? tr2("沒有完成安裝。", "The installation did not complete.")
                                  : "");
}

void draw_run_page(cairo_t *, int, double, double, double, double) {}
