// Disk discovery over /sys/block and /proc/mounts, and the partition summary
// of the confirm page.
#include "disks.h"

#include "backend.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

disk disks[max_disks];
int ndisks = 0;
int sel = -1;
int fake = 0;
int shot_parts = -1;

namespace {

// Scans so far: a new scan makes the kept partition summary stale.
unsigned scan_count = 0;

// The boot set is a text of names, each followed by a space, after one
// leading space, so that " NAME " finds a whole name. It has no size limit:
// a mounted disk left out of it would be offered as a target.
// /proc/mounts is read this many characters at a time.
constexpr std::size_t mounts_chunk = 511;
// Vendor and model are read up to this many characters.
constexpr std::size_t attr_max = 63;
// One line of blkid output is read up to this many characters.
constexpr std::size_t blkid_line_max = 299;

constexpr disk demo_disks[] = {
    {"vda", "QEMU HARDDISK", "virtio", 786432000ULL, disk_boot},
    {"sda", "QEMU HARDDISK", "sata", 8589934592ULL, disk_too_small},
    {"nvme0n1", "QEMU NVMe Ctrl", "nvme", 17179869184ULL, disk_usable},
    {"sdb", "VBOX HARDDISK", "sata", 68719476736ULL, disk_usable},
};

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

void trim_end(std::string &s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
}

// Reads at most MAX bytes of a small attribute file; false when it cannot be
// opened or read.
bool read_attr(const std::string &path, std::size_t max, std::string &out) {
    out.clear();
    kavrin::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buf[512];
    std::size_t want = std::min(max, sizeof buf);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.get(), buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.assign(buf, got);
    // A NUL ends the text, as it would in any reader of these files.
    out.resize(std::strlen(out.c_str()));
    trim_end(out);
    return true;
}

// The names in a directory, without those that begin with ".", in the
// order the directory lists them.
std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = ::opendir(path.c_str());
    if (!d)
        return names;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string boot_set(const disk_sources &src, const std::vector<std::string> &entries) {
    std::string set = " ";
    FILE *f = std::fopen(src.mounts, "re");
    if (!f)
        return set;
    char line[mounts_chunk + 1];
    while (std::fgets(line, sizeof line, f)) {
        std::string_view dev(line);
        dev = dev.substr(0, dev.find(' '));
        if (!starts_with(dev, "/dev/"))
            continue;
        std::string name(dev.substr(5));
        // A trailing newline belongs to the line, not to the device.
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        for (const std::string &e : entries) {
            bool holds = e == name || exists(std::string(src.sys_block) + "/" + e + "/" + name);
            if (!holds || set.find(" " + e + " ") != std::string::npos)
                continue;
            set += e + " ";
        }
    }
    std::fclose(f);
    return set;
}

bool skipped_name(std::string_view n) {
    for (std::string_view p : {".", "ram", "loop", "zram", "sr", "fd"}) {
        if (starts_with(n, p))
            return true;
    }
    return false;
}

void transport_of(const disk_sources &src, std::string_view name, char (&out)[16]) {
    std::string link = std::string(src.sys_block) + "/" + std::string(name);
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    std::string_view t = n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : "";
    const char *tr = "";
    if (t.find("usb") != t.npos)
        tr = "USB";
    else if (t.find("nvme") != t.npos)
        tr = "NVMe";
    else if (t.find("virtio") != t.npos)
        tr = "virtio";
    else if (t.find("ata") != t.npos)
        tr = "SATA";
    else if (starts_with(name, "nvme"))
        tr = "NVMe";
    else if (starts_with(name, "vd"))
        tr = "virtio";
    else if (starts_with(name, "sd") || starts_with(name, "hd"))
        tr = "SATA/USB";
    set_text(out, tr);
}

std::uint64_t parse_sectors(const std::string &s) {
    // Only plain digits count, as strtoull would read them without a sign.
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return 0;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    return errno == ERANGE ? UINT64_MAX : v;
}

} // namespace

std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max)
        return s.size();
    std::size_t n = max;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

void set_text(char *dst, std::size_t size, std::string_view src) {
    if (size == 0)
        return;
    std::size_t n = utf8_cut(src, size - 1);
    if (n > 0)
        std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

bool disk_selected() {
    return sel >= 0 && sel < ndisks && disks[sel].state == disk_usable;
}

void human(std::uint64_t bytes, char *out, std::size_t outsize) {
    double g = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
    if (g >= 100)
        std::snprintf(out, outsize, "%.0f GiB", g);
    else if (g >= 1)
        std::snprintf(out, outsize, "%.1f GiB", g);
    else
        std::snprintf(out, outsize, "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void scan_disks() {
    if (fake) {
        std::copy(std::begin(demo_disks), std::end(demo_disks), disks);
        ndisks = 4;
        sel = 2;
        return;
    }
    scan_disks_in(disk_sources{});
}

void scan_disks_in(const disk_sources &src) {
    ++scan_count;
    std::string remembered;
    if (sel >= 0 && sel < ndisks)
        remembered = disks[sel].name;
    sel = -1;
    ndisks = 0;

    std::vector<std::string> entries = list_dir(src.sys_block);
    std::string boot = boot_set(src, entries);
    std::string base = std::string(src.sys_block) + "/";

    for (const std::string &e : entries) {
        if (ndisks >= max_disks)
            break;
        if (skipped_name(e))
            continue;
        std::string text;
        if (!read_attr(base + e + "/size", 64, text))
            continue;
        std::uint64_t sectors = parse_sectors(text);
        if (sectors == 0)
            continue;
        disk &d = disks[ndisks];
        d = disk{};
        set_text(d.name, e);
        d.size = sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;

        std::string vendor, model;
        read_attr(base + e + "/device/vendor", attr_max, vendor);
        read_attr(base + e + "/device/model", attr_max, model);
        if (starts_with(vendor, "0x"))
            vendor.clear();
        std::string desc = vendor + (!vendor.empty() && !model.empty() ? " " : "") + model;
        set_text(d.desc, desc);
        transport_of(src, e, d.tran);

        if (boot.find(" " + std::string(d.name) + " ") != std::string::npos)
            d.state = disk_boot;
        else if (d.size < img_bytes)
            d.state = disk_too_small;
        else
            d.state = disk_usable;
        ++ndisks;
    }
    std::sort(disks, disks + ndisks,
              [](const disk &a, const disk &b) { return std::strcmp(a.name, b.name) < 0; });

    for (int i = 0; i < ndisks && !remembered.empty(); ++i) {
        if (remembered == disks[i].name && disks[i].state == disk_usable)
            sel = i;
    }
    for (int i = 0; i < ndisks && sel < 0; ++i) {
        if (disks[i].state == disk_usable)
            sel = i;
    }
}

void blkid_info(std::string_view line, char *out, std::size_t size) {
    auto between = [&](std::string_view key) -> std::string_view {
        std::size_t at = line.find(key);
        if (at == line.npos)
            return {};
        std::string_view rest = line.substr(at + key.size());
        std::size_t end = rest.find('"');
        // Without a closing quote the value runs to the end of the line.
        return rest.substr(0, end);
    };
    std::string_view label = between("LABEL=\"");
    std::string_view type = between(" TYPE=\"");
    std::string info(label);
    if (!label.empty() && !type.empty())
        info += "  ";
    info += type;
    set_text(out, size, info);
}

namespace {

// The first line of `blkid /dev/PART`, run directly: the partition name
// comes from the directory listing and must never reach a shell.
std::string blkid_line(const char *blkid, const std::string &part) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return {};
    kavrin::unique_fd rd(p[0]), wr(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string dev = "/dev/" + part;
    char *argv[] = {const_cast<char *>(blkid), dev.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, blkid, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    wr.reset();
    if (rc != 0)
        return {};
    std::string out;
    char buf[512];
    while (out.size() < blkid_line_max && out.find('\n') == std::string::npos) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    rd.reset();
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    out = out.substr(0, out.find('\n'));
    if (out.size() > blkid_line_max)
        out.resize(blkid_line_max);
    return out;
}

} // namespace

namespace {

// The confirm page is drawn again on every pointer movement; blkid runs
// once per partition, so the summary is kept until the next scan or until
// another disk is selected.
struct {
    bool valid = false;
    unsigned scan = 0;
    char name[32] = "";
    int n = 0;
    char lines[max_part_lines][part_line_size];
} summary_cache;

} // namespace

int part_summary(char lines[max_part_lines][part_line_size]) {
    if (sel < 0 || sel >= ndisks)
        return 0;
    const disk &d = disks[sel];
    if (shot_parts >= 0 || fake)
        return partition_summary_in("/sys/block", "/usr/sbin/blkid", d, lines);
    auto &c = summary_cache;
    if (!c.valid || c.scan != scan_count || std::strcmp(c.name, d.name) != 0) {
        c.n = partition_summary_in("/sys/block", "/usr/sbin/blkid", d, c.lines);
        c.scan = scan_count;
        set_text(c.name, d.name);
        c.valid = true;
    }
    std::memcpy(lines, c.lines, sizeof c.lines);
    return c.n;
}

int partition_summary_in(const char *sys_block, const char *blkid, const disk &d,
                         char lines[max_part_lines][part_line_size]) {
    int n = 0;
    if (shot_parts >= 0) {
        for (int p = 1; p <= shot_parts && n < max_part_lines; ++p)
            std::snprintf(lines[n++], part_line_size, "%sp%d   1.0 GiB", d.name, p);
        return n;
    }
    if (fake) {
        std::snprintf(lines[0], part_line_size, "%sp1   1.0 GiB   DATA  ntfs", d.name);
        std::snprintf(lines[1], part_line_size, "%sp2   14.9 GiB   ext4", d.name);
        return 2;
    }
    std::string dir = std::string(sys_block) + "/" + d.name;
    std::string_view name = d.name;
    std::vector<std::string> parts;
    // All partitions are sorted before the first five are taken, so that
    // the summary does not depend on the order the directory lists them in.
    for (std::string &e : list_dir(dir)) {
        if (e.size() > name.size() && starts_with(e, name))
            parts.push_back(std::move(e));
    }
    std::sort(parts.begin(), parts.end());
    for (const std::string &p : parts) {
        if (n >= max_part_lines)
            break;
        char size[human_size] = "";
        std::string text;
        if (read_attr(dir + "/" + p + "/size", 64, text)) {
            errno = 0;
            unsigned long long sectors = std::strtoull(text.c_str(), nullptr, 10);
            std::uint64_t bytes =
                errno == ERANGE || sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;
            human(bytes, size, sizeof size);
        }
        char info[blkid_line_max + 1];
        blkid_info(blkid_line(blkid, p), info, sizeof info);
        std::string line = p + "   " + size + (info[0] ? "   " : "") + info;
        set_text(lines[n++], part_line_size, line);
    }
    return n;
}
