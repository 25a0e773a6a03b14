// Properties, tags and link names derived for a new or changed device.
#include "udevd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace udevd {
namespace {

constexpr size_t id_path_size = 160;
constexpr size_t fsprobe_line_size = 512;
constexpr size_t fs_value_max = 159;
constexpr size_t caps_text_size = 512;
constexpr int caps_max_tokens = 64;

// Capability bits of the input event interface.
constexpr int ev_key = 1, ev_rel = 2, ev_abs = 3;
constexpr int btn_left = 0x110, btn_joystick = 0x120, btn_gamepad = 0x130;
constexpr int btn_tool_pen = 0x140, btn_tool_finger = 0x145, btn_touch = 0x14a, btn_stylus = 0x14b;
constexpr int key_words = 12;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

bool bit(const uint64_t *words, int n, int nr) {
    if (nr < 0 || nr / 64 >= n)
        return false;
    return (words[nr / 64] >> (nr % 64)) & 1U;
}

const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool starts_with(const char *s, std::string_view prefix) {
    return strncmp(s, prefix.data(), prefix.size()) == 0;
}

// Builds ID_PATH from the device's nearest USB, PCI or platform ancestors.
void find_id_path(const char *syspath, char (&id_path)[id_path_size]) {
    id_path[0] = '\0';
    char usb[sysfs_path_size];
    char pci[sysfs_path_size];
    if (find_parent(syspath, "usb", usb) == 0) {
        const char *port = last_component(usb);
        if (find_parent(usb, "pci", pci) == 0) {
            const char *dash = strchr(port, '-');
            cut_printf(id_path, sizeof id_path, "pci-%s-usb-0:%s", last_component(pci),
                       dash ? dash + 1 : port);
        } else {
            cut_printf(id_path, sizeof id_path, "usb-%s", port);
        }
        return;
    }
    if (find_parent(syspath, "pci", pci) == 0) {
        cut_printf(id_path, sizeof id_path, "pci-%s", last_component(pci));
        return;
    }
    if (strstr(syspath, "/virtual/"))
        return;
    char platform[sysfs_path_size];
    if (find_parent(syspath, "platform", platform) == 0)
        cut_printf(id_path, sizeof id_path, "platform-%s", last_component(platform));
}

void add_id_path(const char (&id_path)[id_path_size], props &p) {
    if (!id_path[0])
        return;
    addp(p, "ID_PATH=%s", id_path);
    char tag[id_path_size];
    size_t i = 0;
    for (; id_path[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(id_path[i]);
        // "." becomes "_" as well: pci-0000:00:02.0 is tagged pci-0000_00_02_0,
        // which is the form that seat assignment in libudev clients expects.
        bool keep =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        tag[i] = keep ? static_cast<char>(c) : '_';
    }
    tag[i] = '\0';
    addp(p, "ID_PATH_TAG=%s", tag);
}

void classify_input(const uev &e, const char *syspath, const char *id_path, props &p) {
    if (!starts_with(e.devname, "input/event"))
        return;
    const char *slash = strrchr(syspath, '/');
    if (!slash)
        return;
    char dir[syspath_size];
    set_text(dir, sizeof dir, std::string_view(syspath, static_cast<size_t>(slash - syspath)));

    uint64_t ev[1], key[key_words], rel[1], abs[1];
    char path[syspath_size + 32];
    cut_printf(path, sizeof path, "%s/capabilities/ev", dir);
    parse_caps(path, ev, 1);
    cut_printf(path, sizeof path, "%s/capabilities/key", dir);
    parse_caps(path, key, key_words);
    cut_printf(path, sizeof path, "%s/capabilities/rel", dir);
    parse_caps(path, rel, 1);
    cut_printf(path, sizeof path, "%s/capabilities/abs", dir);
    parse_caps(path, abs, 1);

    bool has_key = bit(ev, 1, ev_key), has_rel = bit(ev, 1, ev_rel), has_abs = bit(ev, 1, ev_abs);
    if (!has_key && !has_rel && !has_abs)
        return;

    auto key_bit = [&](int nr) { return bit(key, key_words, nr); };
    bool is_key = false, keyboard = false, mouse = false, touchpad = false, touchscreen = false,
         tablet = false, joystick = false;
    if (has_key) {
        for (int i = 0; i < 256 && !is_key; ++i)
            is_key = key_bit(i);
        keyboard = true;
        for (int i = 1; i <= 31; ++i)
            keyboard = keyboard && key_bit(i);
    }
    if (has_abs && bit(abs, 1, 0) && bit(abs, 1, 1)) {
        if (key_bit(btn_tool_pen) || key_bit(btn_stylus))
            tablet = true;
        else if (key_bit(btn_tool_finger))
            touchpad = true;
        else if (key_bit(btn_left))
            mouse = true;
        else if (key_bit(btn_touch))
            touchscreen = true;
        else if (key_bit(btn_joystick) || key_bit(btn_gamepad))
            joystick = true;
    }
    if (has_rel && bit(rel, 1, 0) && bit(rel, 1, 1) && key_bit(btn_left))
        mouse = true;

    addp(p, "ID_INPUT=1");
    const struct {
        bool set;
        const char *text;
    } flags[] = {
        {is_key, "ID_INPUT_KEY=1"},
        {keyboard, "ID_INPUT_KEYBOARD=1"},
        {mouse, "ID_INPUT_MOUSE=1"},
        {touchpad, "ID_INPUT_TOUCHPAD=1"},
        {touchscreen, "ID_INPUT_TOUCHSCREEN=1"},
        {tablet, "ID_INPUT_TABLET=1"},
        {joystick, "ID_INPUT_JOYSTICK=1"},
    };
    for (const auto &f : flags)
        if (f.set)
            addp(p, "%s", f.text);
    addtag(p, "seat");
    addp(p, "ID_SEAT=seat0");

    if (!id_path[0])
        return;
    const char *kind = keyboard ? "kbd" : mouse ? "mouse" : joystick ? "joystick" : "event";
    addlink(p, "input/by-path/%s-event-%s", id_path, kind);
}

void classify_drm(const uev &e, const char *id_path, props &p) {
    if (starts_with(e.devname, "dri/card")) {
        addtag(p, "seat");
        addtag(p, "master-of-seat");
        addp(p, "ID_SEAT=seat0");
        if (id_path[0])
            addlink(p, "dri/by-path/%s-card", id_path);
        return;
    }
    if (starts_with(e.devname, "dri/renderD") && id_path[0])
        addlink(p, "dri/by-path/%s-render", id_path);
}

// A value in a link name: "/" and every byte up to the space become "_", so
// that a label or UUID, which comes from the disk, names exactly one entry
// directly inside its /dev/disk directory.
void link_value(std::string_view value, char (&out)[prop_size]) {
    size_t i = 0;
    for (; i < value.size() && i < prop_size - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        out[i] = c == '/' || c <= 0x20 ? '_' : static_cast<char>(c);
    }
    out[i] = '\0';
}

// Finds KEY among the line's items (space, KEY, "=", a quoted value). The
// items are walked one after the other, so that text inside one value (a
// label that reads ` UUID="`) can never be taken for another item.
bool fsprobe_item(const char *items, std::string_view key, std::string_view *value) {
    const char *s = items;
    for (;;) {
        while (*s == ' ')
            ++s;
        if (!*s || *s == '\n')
            return false;
        const char *eq = strchr(s, '=');
        if (!eq)
            return false;
        // Text with an "=" that opens no quoted value is not an item, but
        // it does not hide the items after it.
        if (eq[1] != '"') {
            s = eq + 1;
            continue;
        }
        const char *open = eq + 1;
        const char *close = strchr(open + 1, '"');
        if (!close)
            return false;
        // The key is the word just before "=": stray text before it is not
        // part of the key.
        const char *name = s;
        for (const char *q = s; q < eq; ++q)
            if (*q == ' ')
                name = q + 1;
        if (std::string_view(name, static_cast<size_t>(eq - name)) == key) {
            *value = std::string_view(open + 1, static_cast<size_t>(close - open - 1));
            return true;
        }
        s = close + 1;
    }
}

// Reads the first line of the identity list that belongs to DEVNAME. Lines
// longer than the buffer are cut; the rest of such a line is skipped, never
// read as a line of its own.
bool fsprobe_line(const char *devname, char (&line)[fsprobe_line_size], size_t *prefix_len) {
    std::unique_ptr<FILE, file_closer> f(fopen(fsprobe_path(), "re"));
    if (!f)
        return false;
    char prefix[devname_size + 8];
    cut_printf(prefix, sizeof prefix, "/dev/%s:", devname);
    *prefix_len = strlen(prefix);
    bool line_start = true;
    while (fgets(line, sizeof line, f.get())) {
        bool starts = line_start;
        line_start = strchr(line, '\n') != nullptr;
        if (starts && strncmp(line, prefix, *prefix_len) == 0)
            return true;
    }
    return false;
}

void classify_block(const uev &e, props &p) {
    char line[fsprobe_line_size];
    size_t prefix_len = 0;
    if (!fsprobe_line(e.devname, line, &prefix_len))
        return;
    const struct {
        const char *key;
        const char *property;
        const char *link_dir;
    } items[] = {
        {"UUID", "ID_FS_UUID", "disk/by-uuid"},
        {"LABEL", "ID_FS_LABEL", "disk/by-label"},
        {"TYPE", "ID_FS_TYPE", nullptr},
        {"PARTUUID", "ID_PART_ENTRY_UUID", nullptr},
        {"PARTLABEL", "ID_PART_ENTRY_NAME", nullptr},
    };
    for (const auto &item : items) {
        std::string_view value;
        if (!fsprobe_item(line + prefix_len, item.key, &value) || value.size() > fs_value_max)
            continue;
        addp(p, "%s=%.*s", item.property, static_cast<int>(value.size()), value.data());
        // An empty value would name the directory itself, and "." or ".."
        // would name /dev/disk or /dev: none of them gets a link.
        if (!item.link_dir || value.empty() || value == "." || value == "..")
            continue;
        char name[prop_size];
        link_value(value, name);
        addlink(p, "%s/%s", item.link_dir, name);
    }
}

} // namespace

int find_parent(const char *path, const char *subsystem, char (&out)[sysfs_path_size]) {
    char level[sysfs_path_size];
    set_text(level, sizeof level, path);
    char devices[sysfs_path_size];
    cut_printf(devices, sizeof devices, "%s/devices", sysfs_root());
    for (;;) {
        char *slash = strrchr(level, '/');
        if (!slash || slash == level || strcmp(level, devices) == 0)
            return -1;
        *slash = '\0';

        char probe[sysfs_path_size + 16];
        cut_printf(probe, sizeof probe, "%s/uevent", level);
        if (access(probe, F_OK) != 0)
            continue;
        cut_printf(probe, sizeof probe, "%s/subsystem", level);
        char target[sysfs_path_size];
        ssize_t n = readlink(probe, target, sizeof target - 1);
        char name[subsystem_size] = "";
        if (n > 0) {
            target[n] = '\0';
            set_text(name, sizeof name, last_component(target));
        }
        if (strcmp(name, subsystem) == 0) {
            set_text(out, sizeof out, level);
            return 0;
        }
    }
}

void parse_caps(const char *path, uint64_t *words, int n) {
    for (int i = 0; i < n; ++i)
        words[i] = 0;
    char text[caps_text_size];
    if (slurp(path, text, sizeof text) <= 0)
        return;
    const char *tokens[caps_max_tokens];
    int count = 0;
    char *save = nullptr;
    for (char *s = strtok_r(text, " ", &save); s && count < caps_max_tokens;
         s = strtok_r(nullptr, " ", &save))
        tokens[count++] = s;
    for (int i = 0; i < n && i < count; ++i)
        words[i] = strtoull(tokens[count - 1 - i], nullptr, 16);
}

void classify(const uev &e, const char *syspath, props &p) {
    bool input = strcmp(e.subsystem, "input") == 0;
    bool drm = strcmp(e.subsystem, "drm") == 0;
    if (input || drm) {
        char id_path[id_path_size];
        find_id_path(syspath, id_path);
        add_id_path(id_path, p);
        if (input)
            classify_input(e, syspath, id_path, p);
        else
            classify_drm(e, id_path, p);
        return;
    }
    if (strcmp(e.subsystem, "block") == 0)
        classify_block(e, p);
}

} // namespace udevd
