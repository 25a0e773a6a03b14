// A stand-in for the kernel's sound devices, for tests on machines without
// any: a small FUSE file system whose files answer the requests of the OSS
// mixer ("mixer"), the OSS audio device ("dsp") and the ALSA control device
// of one or two cards ("controlC0", "controlC1"). The tests bind-mount them
// over /dev/mixer, /dev/dsp and /dev/snd/controlC0 in a mount namespace.
//
//   mixer-standin MOUNTPOINT [KEY=VALUE...]
//
// Keys: volume and reclev (the packed OSS levels, decimal), mute (0 or 1),
// mute_control=0 (a mixer without the system's own mute request),
// recmask, card0 and card1 (long names; card1 empty means one card),
// capture (the capture source items, comma-separated; empty means no
// capture source), capture_channels (how many channels the capture source
// sets, 1 unless given), selected (its selected item), card=0 (no card: every
// device fails to open with ENODEV), dsp_busy=1 (the audio device is in
// use: EBUSY), short_writes=N (the audio device takes at most N bytes per
// write), write_fail=1 (mixer and control writes fail with EIO).
//
// Besides the devices: "log" holds one line per request that changes or
// configures something, "tone" the bytes written to the audio device, and
// "ctl" takes KEY=VALUE lines at run time ("clear" empties log and tone).
//
// FUSE carries an ioctl's argument only as far as the size encoded in the
// request number, never through pointers inside it. Every request the mixer
// uses is a flat structure: ALSA controls are found by numeric id with
// ELEM_INFO rather than through ELEM_LIST, whose reply goes through a
// pointer.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/soundcard.h>
#include <map>
#include <sound/asound.h>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> state = {
    {"volume", "19275"}, // 75 on both channels
    {"mute", "0"},
    {"mute_control", "1"},
    {"recmask", "1"},
    {"reclev", "12850"}, // 50 on both channels
    {"card0", "Kavrin Test Card at 0xf0000000 irq 17"},
    {"card1", ""},
    {"capture", "Mic,Line,Internal Mic"},
    {"selected", "0"},
    {"capture_channels", "1"},
    {"card", "1"},
    {"dsp_busy", "0"},
    {"short_writes", "0"},
    {"write_fail", "0"},
};
std::string log_text;
std::string tone;

constexpr unsigned long mixer_read_mute = 0x80044DF0;
constexpr unsigned long mixer_write_mute = 0xC0044DF0;

// Control ids of card 0: a volume, an enumerated control with another
// name, then the capture source.
constexpr unsigned numid_volume = 1;
constexpr unsigned numid_other_enum = 2;
constexpr unsigned numid_capture = 3;

int num(const std::string &key) {
    return std::stoi(state[key]);
}

bool on(const std::string &key) {
    return state[key] == "1";
}

std::vector<std::string> capture_items() {
    std::vector<std::string> items;
    const std::string &list = state["capture"];
    for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

void log_line(const std::string &line) {
    log_text += line + "\n";
}

void set_state(const std::string &line) {
    if (line == "clear") {
        log_text.clear();
        tone.clear();
        return;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos)
        state[line.substr(0, eq)] = line.substr(eq + 1);
}

bool is_device(const char *path) {
    return strcmp(path, "/mixer") == 0 || strcmp(path, "/dsp") == 0 ||
           strcmp(path, "/controlC0") == 0 ||
           (strcmp(path, "/controlC1") == 0 && !state["card1"].empty());
}

bool is_file(const char *path) {
    return is_device(path) || strcmp(path, "/log") == 0 || strcmp(path, "/tone") == 0 ||
           strcmp(path, "/ctl") == 0;
}

const std::string *text_of(const char *path) {
    if (strcmp(path, "/log") == 0)
        return &log_text;
    if (strcmp(path, "/tone") == 0)
        return &tone;
    return nullptr;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    *st = {};
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!is_file(path))
        return -ENOENT;
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    if (const std::string *t = text_of(path))
        st->st_size = static_cast<off_t>(t->size());
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    for (const char *name :
         {".", "..", "mixer", "dsp", "controlC0", "controlC1", "log", "tone", "ctl"})
        if (name[0] == '.' || is_file((std::string("/") + name).c_str()))
            fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
    if (!is_file(path))
        return -ENOENT;
    fi->direct_io = 1;
    fi->nonseekable = is_device(path);
    if (!is_device(path))
        return 0;
    if (!on("card"))
        return -ENODEV;
    if (strcmp(path, "/dsp") == 0 && on("dsp_busy"))
        return -EBUSY;
    return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *) {
    const std::string *t = text_of(path);
    if (!t)
        return is_file(path) ? 0 : -ENOENT;
    if (off >= static_cast<off_t>(t->size()))
        return 0;
    size_t n = std::min(size, t->size() - static_cast<size_t>(off));
    memcpy(buf, t->data() + off, n);
    return static_cast<int>(n);
}

int fs_write(const char *path, const char *buf, size_t size, off_t, fuse_file_info *) {
    if (strcmp(path, "/dsp") == 0) {
        size_t limit = static_cast<size_t>(num("short_writes"));
        if (limit && size > limit)
            size = limit;
        tone.append(buf, size);
        return static_cast<int>(size);
    }
    if (strcmp(path, "/ctl") == 0) {
        std::string text(buf, size);
        for (size_t start = 0; start < text.size();) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            set_state(text.substr(start, nl - start));
            start = nl + 1;
        }
        return static_cast<int>(size);
    }
    return -EACCES;
}

int fs_truncate(const char *, off_t, fuse_file_info *) {
    return 0;
}

int mixer_ioctl(unsigned cmd, void *data) {
    int *v = static_cast<int *>(data);
    switch (cmd) {
    case SOUND_MIXER_READ_VOLUME:
        *v = num("volume");
        return 0;
    case SOUND_MIXER_WRITE_VOLUME:
        log_line("mixer WRITE_VOLUME " + std::to_string(*v));
        if (on("write_fail"))
            return -EIO;
        state["volume"] = std::to_string(*v);
        return 0;
    case SOUND_MIXER_READ_RECMASK:
        *v = num("recmask");
        return 0;
    case SOUND_MIXER_READ_RECLEV:
        *v = num("reclev");
        return 0;
    case SOUND_MIXER_WRITE_RECLEV:
        log_line("mixer WRITE_RECLEV " + std::to_string(*v));
        if (on("write_fail"))
            return -EIO;
        state["reclev"] = std::to_string(*v);
        return 0;
    case mixer_read_mute:
        if (!on("mute_control"))
            return -EINVAL;
        *v = num("mute");
        return 0;
    case mixer_write_mute:
        if (!on("mute_control"))
            return -EINVAL;
        log_line("mixer WRITE_MUTE " + std::to_string(*v));
        if (on("write_fail"))
            return -EIO;
        state["mute"] = *v ? "1" : "0";
        return 0;
    }
    return -EINVAL;
}

int dsp_ioctl(unsigned cmd, void *data) {
    int *v = static_cast<int *>(data);
    switch (cmd) {
    case SNDCTL_DSP_SETFMT:
        log_line("dsp SETFMT " + std::to_string(*v));
        return 0;
    case SNDCTL_DSP_CHANNELS:
        log_line("dsp CHANNELS " + std::to_string(*v));
        return 0;
    case SNDCTL_DSP_SPEED:
        log_line("dsp SPEED " + std::to_string(*v));
        return 0;
    case SNDCTL_DSP_SYNC:
        log_line("dsp SYNC after " + std::to_string(tone.size()));
        return 0;
    }
    return -EINVAL;
}

void set_name(unsigned char *dst, size_t size, const std::string &name) {
    memset(dst, 0, size);
    memcpy(dst, name.data(), std::min(size - 1, name.size()));
}

int control_ioctl(int card, unsigned cmd, void *data) {
    if (cmd == SNDRV_CTL_IOCTL_CARD_INFO) {
        auto *info = static_cast<snd_ctl_card_info *>(data);
        *info = {};
        info->card = card;
        set_name(info->longname, sizeof info->longname, state[card ? "card1" : "card0"]);
        return 0;
    }
    std::vector<std::string> items = card == 0 ? capture_items() : std::vector<std::string>{};
    bool has_capture = !items.empty();
    if (cmd == SNDRV_CTL_IOCTL_ELEM_INFO) {
        auto *info = static_cast<snd_ctl_elem_info *>(data);
        unsigned numid = info->id.numid;
        unsigned item = info->value.enumerated.item;
        if (numid == numid_volume) {
            info->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
            set_name(info->id.name, sizeof info->id.name, "Master Playback Volume");
            return 0;
        }
        if (numid == numid_other_enum) {
            info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
            set_name(info->id.name, sizeof info->id.name, "Line Mode");
            info->value.enumerated.items = 2;
            return 0;
        }
        if (numid != numid_capture || !has_capture)
            return -ENOENT;
        info->type = SNDRV_CTL_ELEM_TYPE_ENUMERATED;
        info->count = static_cast<unsigned>(num("capture_channels"));
        set_name(info->id.name, sizeof info->id.name, "Capture Source");
        info->value.enumerated.items = static_cast<unsigned>(items.size());
        if (item >= items.size())
            item = static_cast<unsigned>(items.size() - 1);
        memset(info->value.enumerated.name, 0, sizeof info->value.enumerated.name);
        memcpy(info->value.enumerated.name, items[item].data(),
               std::min(items[item].size(), sizeof info->value.enumerated.name - 1));
        return 0;
    }
    if (cmd == SNDRV_CTL_IOCTL_ELEM_READ || cmd == SNDRV_CTL_IOCTL_ELEM_WRITE) {
        auto *value = static_cast<snd_ctl_elem_value *>(data);
        if (value->id.numid != numid_capture || !has_capture)
            return -ENOENT;
        if (cmd == SNDRV_CTL_IOCTL_ELEM_READ) {
            value->value.enumerated.item[0] = static_cast<unsigned>(num("selected"));
            return 0;
        }
        unsigned item = value->value.enumerated.item[0];
        std::string line =
            "control" + std::to_string(card) + " ELEM_WRITE " + std::to_string(value->id.numid);
        for (int c = 0; c < num("capture_channels") && c < 128; ++c)
            line += " " + std::to_string(value->value.enumerated.item[c]);
        log_line(line);
        if (on("write_fail") || item >= items.size())
            return -EINVAL;
        state["selected"] = std::to_string(item);
        return 0;
    }
    return -ENOTTY;
}

int fs_ioctl(const char *path, unsigned cmd, void *, fuse_file_info *, unsigned flags, void *data) {
    if (flags & FUSE_IOCTL_COMPAT)
        return -ENOSYS;
    if (strcmp(path, "/mixer") == 0)
        return mixer_ioctl(cmd, data);
    if (strcmp(path, "/dsp") == 0)
        return dsp_ioctl(cmd, data);
    if (strcmp(path, "/controlC0") == 0)
        return control_ioctl(0, cmd, data);
    if (strcmp(path, "/controlC1") == 0)
        return control_ioctl(1, cmd, data);
    return -ENOTTY;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: mixer-standin MOUNTPOINT [KEY=VALUE...]\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i)
        set_state(argv[i]);
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.ioctl = fs_ioctl;
    std::string mnt = argv[1];
    const char *fargv[] = {argv[0],
                           "-f",
                           "-s",
                           "-o",
                           "allow_other,attr_timeout=0,entry_timeout=0,negative_timeout=0",
                           mnt.c_str()};
    return fuse_main(static_cast<int>(std::size(fargv)), const_cast<char **>(fargv), &ops, nullptr);
}
