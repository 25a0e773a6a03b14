// The device database: records, tag markers and links, and their removal.
#include "udevd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace udevd {
namespace {

// One file per device lives here, and each tag has a directory below tags_dir. Both use the id
// from db_name as the file name, so store_device and remove_device must derive the same id to
// meet.
constexpr const char *data_dir = "/run/udev/data";
constexpr const char *tags_dir = "/run/udev/tags";
constexpr size_t record_path_size = 160;
constexpr size_t tag_path_size = 300;
constexpr size_t devnum_link_size = 64;
constexpr size_t dev_path_size = 4104;
constexpr size_t record_line_size = 4104;

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// Any subsystem other than "block" counts as a character device. Storing and removing both ask
// here, so they agree on where the number link is.
const char *devnum_dir(const uev &e) {
    return strcmp(e.subsystem, "block") == 0 ? "block" : "char";
}

// Microseconds since the epoch plus one, so the result is not 0 even if the clock call fails and
// leaves ts zeroed. 2 s and 5000 ns give 2000006.
unsigned long long record_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL + 1ULL;
}

// The S: lines matter beyond readers of the database: remove_device reads them back to learn which
// links to delete.
void write_record(FILE *f, const props &p) {
    for (int i = 0; i < p.link_count; ++i)
        fprintf(f, "S:%s\n", p.links[i]);
    fprintf(f, "I:%llu\n", record_time());
    for (int i = 0; i < p.prop_count; ++i)
        fprintf(f, "E:%s\n", p.properties[i]);
    // Tags seat and master-of-seat give "E:TAGS=:seat:master-of-seat:", with a colon on both sides
    // of each tag. Without tags none of these lines appear.
    if (p.tag_count > 0) {
        fputs("E:TAGS=:", f);
        for (int i = 0; i < p.tag_count; ++i)
            fprintf(f, "%s:", p.tags[i]);
        fputs("\nE:CURRENT_TAGS=:", f);
        for (int i = 0; i < p.tag_count; ++i)
            fprintf(f, "%s:", p.tags[i]);
        fputc('\n', f);
        for (int i = 0; i < p.tag_count; ++i)
            fprintf(f, "G:%s\n", p.tags[i]);
        for (int i = 0; i < p.tag_count; ++i)
            fprintf(f, "Q:%s\n", p.tags[i]);
    }
    fputs("V:1\n", f);
}

void write_tag_markers(const props &p, const char *id) {
    for (int i = 0; i < p.tag_count; ++i) {
        char dir[tag_path_size];
        cut_printf(dir, sizeof dir, "%s/%s", tags_dir, p.tags[i]);
        mkdirs(dir);
        char marker[tag_path_size];
        cut_printf(marker, sizeof marker, "%s/%s/%s", tags_dir, p.tags[i], id);
        kavrin::unique_fd fd(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
}

} // namespace

// Cuts the copy at each slash in turn, so "/run/udev/data" makes /run, /run/udev and then the
// whole path. Results are ignored because an existing directory is the normal case.
void mkdirs(const char *path) {
    char copy[4096];
    set_text(copy, sizeof copy, path);
    for (char *s = copy + 1; *s; ++s) {
        if (*s != '/')
            continue;
        *s = '\0';
        mkdir(copy, 0755);
        *s = '/';
    }
    mkdir(copy, 0755);
}

void make_link(const char *target, const char *name) {
    char path[dev_path_size];
    cut_printf(path, sizeof path, "/dev/%s", name);
    // Creates the link's own name as a directory too, which the rmdir takes away again, leaving
    // just the parents. An existing link survives both calls until the unlink below.
    mkdirs(path);
    rmdir(path);

    char text[dev_path_size * 2];
    size_t len = 0;
    // One "../" for each slash in the name leads back to /dev: "disk/by-uuid/abcd" with target
    // "sda1" becomes "../../sda1".
    for (const char *s = name; *s && len + 3 < sizeof text; ++s) {
        if (*s == '/') {
            memcpy(text + len, "../", 3);
            len += 3;
        }
    }
    cut_printf(text + len, sizeof text - len, "%s", target);

    // symlink does not replace an existing name, so the old link has to go first.
    unlink(path);
    if (symlink(text, path) != 0)
        fprintf(stderr, "kavrin-udevd: symlink %s: %s\n", path, strerror(errno));
}

void store_device(const uev &e, const char *syspath, const props &p) {
    char id[db_name_size];
    db_name(e, syspath, id);
    mkdirs(data_dir);

    char record[record_path_size];
    cut_printf(record, sizeof record, "%s/%s", data_dir, id);
    std::unique_ptr<FILE, file_closer> f(fopen(record, "we"));
    // No record means no markers or links either, since removal could not find the links again.
    if (!f)
        return;
    write_record(f.get(), p);
    // Closing flushes the record, so it is written out before any marker or link points to the
    // device.
    f.reset();

    write_tag_markers(p, id);
    if (e.has_devnum) {
        char link[devnum_link_size];
        cut_printf(link, sizeof link, "%s/%u:%u", devnum_dir(e), static_cast<unsigned>(e.major),
                   static_cast<unsigned>(e.minor));
        make_link(e.devname, link);
    }
    for (int i = 0; i < p.link_count; ++i)
        make_link(e.devname, p.links[i]);
}

// The record must be read before it is unlinked, as it holds the list of links. If it is missing,
// the tag markers and the number link are still removed.
void remove_device(const uev &e, const char *syspath) {
    char id[db_name_size];
    db_name(e, syspath, id);

    char record[record_path_size];
    cut_printf(record, sizeof record, "%s/%s", data_dir, id);
    if (std::unique_ptr<FILE, file_closer> f(fopen(record, "re")); f) {
        char line[record_line_size];
        while (fgets(line, sizeof line, f.get())) {
            if (strncmp(line, "S:", 2) != 0)
                continue;
            line[strcspn(line, "\n")] = '\0';
            char path[dev_path_size];
            cut_printf(path, sizeof path, "/dev/%s", line + 2);
            unlink(path);
        }
    }
    unlink(record);

    // Tries the id under every tag directory instead of reading the tags from the record, so
    // markers left by an earlier record with other tags go too. Where there is no marker, unlink
    // just fails.
    if (DIR *d = opendir(tags_dir)) {
        while (dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            char marker[tag_path_size];
            cut_printf(marker, sizeof marker, "%s/%s/%s", tags_dir, ent->d_name, id);
            unlink(marker);
        }
        closedir(d);
    }

    if (e.has_devnum) {
        char path[dev_path_size];
        cut_printf(path, sizeof path, "/dev/%s/%u:%u", devnum_dir(e),
                   static_cast<unsigned>(e.major), static_cast<unsigned>(e.minor));
        unlink(path);
    }
}

} // namespace udevd
