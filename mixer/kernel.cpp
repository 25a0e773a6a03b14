// The kernel side of the mixer: the OSS mixer (/dev/mixer), the OSS audio
// device (/dev/dsp) and the ALSA control device of each card
// (/dev/snd/controlC0 ...).

#include "mixer_internal.h"

#include "../common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/soundcard.h>
#include <memory>
#include <new>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Each operation opens the device it needs and closes it on return through unique_fd, so no
// descriptor or level is kept between calls.
constexpr const char *mixer_path = "/dev/mixer";
constexpr const char *dsp_path = "/dev/dsp";
constexpr const char *control_format = "/dev/snd/controlC%d";

// The system kernel's own mute request on the OSS mixer: an int, 1 muted.
constexpr unsigned long mixer_read_mute = 0x80044DF0;
constexpr unsigned long mixer_write_mute = 0xC0044DF0;

// The OSS mixer packs left and right levels into the two low bytes.
int stereo_level(int packed) {
    // Left is the low byte and right the next one. The average rounds half up: 0x3250 holds left
    // 80 and right 50, giving (130 + 1) / 2 = 65.
    int left = packed & 0xff, right = (packed >> 8) & 0xff;
    return (left + right + 1) / 2;
}

// Multiplying by 257 (0x101) copies the level into both bytes: 75 (0x4B) becomes 0x4B4B. The level
// must fit in one byte, or it would carry into the other channel.
int both_channels(int level) {
    return level * 257;
}

// Writes *err only on failure. A missing node or driver means no device; other failures, such as
// denied permission, count as busy.
kavrin::unique_fd open_mixer(int *err) {
    kavrin::unique_fd fd(open(mixer_path, O_RDWR | O_CLOEXEC));
    if (!fd)
        *err = errno == ENOENT || errno == ENODEV ? KV_MIXER_NO_DEVICE : KV_MIXER_BUSY;
    return fd;
}

kavrin::unique_fd open_control(int card) {
    char path[32];
    // The longest int still fits: 17 characters of prefix, up to 11 for the number and the
    // terminator make 29.
    snprintf(path, sizeof path, control_format, card);
    return kavrin::unique_fd(open(path, O_RDWR | O_CLOEXEC));
}

// Leaves dst empty when the card does not answer, which callers read as "no name".
void card_name(int fd, std::span<char> dst) {
    copy_cut(dst, {});
    snd_ctl_card_info info{};
    if (ioctl(fd, SNDRV_CTL_IOCTL_CARD_INFO, &info) != 0)
        return;
    const char *name = reinterpret_cast<const char *>(info.longname);
    // The name sits in a fixed-size field, so its length is bounded by the field rather than by a
    // terminator.
    copy_cut(dst, std::string_view(name, strnlen(name, sizeof info.longname)));
}

// The card's capture source: an enumerated control found by its numeric
// id, which needs no element list (a request whose reply goes through an
// embedded pointer).
struct capture_source {
    unsigned numid = 0;
    // The channels the control sets at once: a stereo source (as on AC97
    // cards) takes the choice for each of them in one write.
    unsigned channels = 1;
    // The index into items is also the value the card uses for that choice, so entries must keep
    // their positions.
    int count = 0;
    char items[capture_items_max][capture_item_size] = {};
    // As reported by the card; it can lie beyond count when the card offers more items than the
    // table holds.
    int selected = 0;
};

// Tries the ids in order and stops at the first match. On false, cap is untouched.
bool find_capture(int fd, capture_source *cap) {
    for (unsigned numid = 1; numid <= capture_numid_max; ++numid) {
        snd_ctl_elem_info info{};
        info.id.numid = numid;
        // Ids may have gaps, so a failed query skips one id and does not end the search.
        if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_INFO, &info) != 0)
            continue;
        if (info.type != SNDRV_CTL_ELEM_TYPE_ENUMERATED)
            continue;
        const char *name = reinterpret_cast<const char *>(info.id.name);
        // Comparing over the whole field makes this an exact match, not a prefix test: "Capture
        // Source 2" is passed over.
        if (strncmp(name, "Capture Source", sizeof info.id.name) != 0)
            continue;
        cap->numid = numid;
        constexpr unsigned max_channels = std::size(snd_ctl_elem_value{}.value.enumerated.item);
        // The clamp keeps the channel loop in kernel_set_input inside the value's item array.
        cap->channels = std::clamp(info.count, 1u, max_channels);
        unsigned items = info.value.enumerated.items;
        cap->count = items < capture_items_max ? static_cast<int>(items) : capture_items_max;
        for (int i = 0; i < cap->count; ++i) {
            snd_ctl_elem_info item{};
            item.id.numid = numid;
            // The card returns one item name per query, the one whose index is set here.
            item.value.enumerated.item = static_cast<unsigned>(i);
            // An unreadable name stays empty but keeps its slot, so later indexes still match the
            // card's.
            if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_INFO, &item) != 0)
                continue;
            const char *n = item.value.enumerated.name;
            copy_cut(cap->items[i],
                     std::string_view(n, strnlen(n, sizeof item.value.enumerated.name)));
        }
        snd_ctl_elem_value value{};
        value.id.numid = numid;
        cap->selected = 0;
        // The first channel stands for all of them; if the read fails, item 0 is reported.
        if (ioctl(fd, SNDRV_CTL_IOCTL_ELEM_READ, &value) == 0)
            cap->selected = static_cast<int>(value.value.enumerated.item[0]);
        return true;
    }
    return false;
}

// OSS write requests take a pointer and may store the level actually set; that lands in this local
// copy and is dropped.
int write_mixer(int fd, unsigned long request, int value) {
    return ioctl(fd, request, &value);
}

// Sets both channels of the level REQUEST writes to VOLUME; REFUSED when
// the mixer does not take it.
int write_level(unsigned long request, int volume, int refused) {
    int err = 0;
    kavrin::unique_fd fd = open_mixer(&err);
    if (!fd)
        return KV_MIXER_NO_DEVICE;
    if (write_mixer(fd.get(), request, both_channels(volume)) != 0)
        return refused;
    return KV_MIXER_OK;
}

} // namespace

void kernel_card_name(int index, std::span<char> dst) {
    copy_cut(dst, {});
    kavrin::unique_fd fd = open_control(index);
    if (fd)
        card_name(fd.get(), dst);
}

// Only the mixer and its volume are required. Fields that cannot be read are mostly left alone, so
// out must arrive zeroed.
int kernel_get(kv_mixer_state *out) {
    int err = 0;
    kavrin::unique_fd fd = open_mixer(&err);
    if (!fd)
        return err;
    int packed = 0;
    if (ioctl(fd.get(), SOUND_MIXER_READ_VOLUME, &packed) != 0)
        return KV_MIXER_NO_DEVICE;
    out->backend = 0;
    out->volume = stereo_level(packed);
    int mute = 0;
    // Without the mute request, volume 0 counts as muted, matching how kernel_set_mute mutes such
    // a mixer.
    if (ioctl(fd.get(), mixer_read_mute, &mute) == 0)
        out->mute = mute ? 1 : 0;
    else
        out->mute = out->volume == 0;
    int recmask = 0, reclev = 0;
    // An input is reported only if the mixer has a recording source and its level can be read.
    if (ioctl(fd.get(), SOUND_MIXER_READ_RECMASK, &recmask) == 0 && recmask != 0 &&
        ioctl(fd.get(), SOUND_MIXER_READ_RECLEV, &reclev) == 0) {
        out->has_input = 1;
        out->input_volume = stereo_level(reclev);
    }
    kavrin::unique_fd ctl = open_control(0);
    // The volume is already known, so a missing control device costs only the names.
    if (!ctl)
        return KV_MIXER_OK;
    card_name(ctl.get(), out->card);
    copy_cut(out->output, out->card);
    auto cap = std::make_unique<capture_source>();
    // Guards the table lookup, since selected comes from the card and count is capped.
    if (find_capture(ctl.get(), cap.get()) && cap->selected >= 0 && cap->selected < cap->count)
        copy_cut(out->input, cap->items[cap->selected]);
    return KV_MIXER_OK;
}

int kernel_set_volume(int volume) {
    return write_level(SOUND_MIXER_WRITE_VOLUME, volume, KV_MIXER_NO_DEVICE);
}

// saved_volume matters only when unmuting a mixer that refuses the mute request.
int kernel_set_mute(int mute, int saved_volume) {
    int err = 0;
    kavrin::unique_fd fd = open_mixer(&err);
    if (!fd)
        return KV_MIXER_NO_DEVICE;
    if (write_mixer(fd.get(), mixer_write_mute, mute ? 1 : 0) == 0)
        return KV_MIXER_OK;
    // A mixer without the mute control is muted by its volume; unmuting
    // brings back the level the user last chose.
    int level = 0;
    // A saved 40 is written as 0x2828. Zero or a negative "not saved" value takes the default,
    // because level 0 would leave the mixer silent.
    if (!mute)
        level = saved_volume > 0 ? clamp_volume(saved_volume) : mixer_default_unmute_volume;
    if (write_mixer(fd.get(), SOUND_MIXER_WRITE_VOLUME, both_channels(level)) != 0)
        return KV_MIXER_NO_DEVICE;
    return KV_MIXER_OK;
}

// A refusal here means there is no input level to set, hence a different code from a missing
// mixer.
int kernel_set_input_volume(int volume) {
    return write_level(SOUND_MIXER_WRITE_RECLEV, volume, KV_MIXER_NO_SUCH_DEVICE);
}

// Returns the number of entries written, or a negated error code.
int kernel_devices(int input, kv_mixer_device *out, int max) {
    int n = 0;
    if (input) {
        kavrin::unique_fd ctl = open_control(0);
        if (!ctl)
            return -KV_MIXER_NO_DEVICE;
        auto cap = std::make_unique<capture_source>();
        // A card without a capture source gives an empty list, not an error.
        if (!find_capture(ctl.get(), cap.get()))
            return 0;
        for (int i = 0; i < cap->count && n < max; ++i) {
            copy_cut(out[n].name, cap->items[i]);
            out[n++].current = i == cap->selected;
        }
        return n;
    }
    for (int card = 0; card < kernel_cards_max && n < max; ++card) {
        // A card that is missing or cannot be opened has no name.
        char name[kv_mixer_device_name_size];
        kernel_card_name(card, name);
        if (!name[0])
            continue;
        copy_cut(out[n].name, name);
        // The first card found is the current one; with cards 0 and 2 present, card 0 is marked.
        out[n].current = n == 0;
        ++n;
    }
    return n ? n : -KV_MIXER_NO_DEVICE;
}

// The name must equal a listed item exactly; if two items share a name, the first is chosen.
int kernel_set_input(const char *name, bool save) {
    kavrin::unique_fd ctl = open_control(0);
    if (!ctl)
        return KV_MIXER_NO_DEVICE;
    auto cap = std::make_unique<capture_source>();
    if (!find_capture(ctl.get(), cap.get()))
        return KV_MIXER_NO_SUCH_DEVICE;
    for (int i = 0; i < cap->count; ++i) {
        if (strcmp(cap->items[i], name) != 0)
            continue;
        snd_ctl_elem_value value{};
        value.id.numid = cap->numid;
        // The value starts zeroed, so a channel left out would be switched to item 0.
        for (unsigned c = 0; c < cap->channels; ++c)
            value.value.enumerated.item[c] = static_cast<unsigned>(i);
        if (ioctl(ctl.get(), SNDRV_CTL_IOCTL_ELEM_WRITE, &value) != 0)
            return KV_MIXER_BUSY;
        // Saved only once the card has accepted the choice. The -1 arguments keep the saved volume
        // and mute, and a failed save does not fail the switch.
        if (save)
            conf_save(-1, -1, name);
        return KV_MIXER_OK;
    }
    return KV_MIXER_NO_SUCH_DEVICE;
}

int kernel_set_output(const char *name) {
    // Only the first card plays through the OSS devices, so it is the only
    // output that can be "chosen".
    kv_mixer_device first;
    // With max 1 the result is one entry or an error, so first is filled whenever the comparison
    // runs.
    if (kernel_devices(0, &first, 1) < 0)
        return KV_MIXER_NO_DEVICE;
    return strcmp(first.name, name) == 0 ? KV_MIXER_OK : KV_MIXER_NO_SUCH_DEVICE;
}

// The gain g rises from 0 at the start and falls towards 0 at the end, avoiding clicks; halfway
// through the fade-in it is 0.5, for a peak of 8000.
int16_t tone_sample(int i) {
    double g = 1.0;
    if (i < tone_fade_frames)
        g = static_cast<double>(i) / tone_fade_frames;
    else if (i > tone_frames - tone_fade_frames)
        g = static_cast<double>(tone_frames - i) / tone_fade_frames;
    // The peak of 16000 is about half the int16_t range, so the cast cannot overflow.
    double s = sin(i * 2 * M_PI * 440 / tone_rate) * 16000 * g;
    return static_cast<int16_t>(s);
}

// Samples are interleaved left, right, with the same value in both; the span's fixed extent makes
// the caller supply exactly that room.
void tone_fill(std::span<int16_t, tone_frames * 2> out) {
    for (int i = 0; i < tone_frames; ++i)
        out[2 * i] = out[2 * i + 1] = tone_sample(i);
}

int kernel_test_tone() {
    kavrin::unique_fd fd(open(dsp_path, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return errno == EBUSY ? KV_MIXER_BUSY : KV_MIXER_NO_DEVICE;
    int format = AFMT_S16_LE, channels = 2, rate = tone_rate;
    // OSS expects format, channels and then rate, all before the first write.
    if (ioctl(fd.get(), SNDCTL_DSP_SETFMT, &format) != 0 ||
        ioctl(fd.get(), SNDCTL_DSP_CHANNELS, &channels) != 0 ||
        ioctl(fd.get(), SNDCTL_DSP_SPEED, &rate) != 0)
        return KV_MIXER_NO_DEVICE;
    // The nothrow form yields null on failure, so lack of memory becomes an error code instead of
    // an exception.
    std::unique_ptr<int16_t[]> samples(new (std::nothrow) int16_t[tone_frames * 2]);
    if (!samples)
        return KV_MIXER_BAD_ARGUMENT;
    tone_fill(std::span<int16_t, tone_frames * 2>(samples.get(), tone_frames * 2));
    const char *p = reinterpret_cast<const char *>(samples.get());
    size_t left = tone_bytes;
    while (left > 0) {
        // The device may take only part of the buffer, so p and left advance by the bytes
        // accepted.
        ssize_t w = write(fd.get(), p, left);
        if (w < 0 && errno == EINTR)
            continue;
        // A device that takes nothing would keep the loop going for ever.
        if (w <= 0)
            return KV_MIXER_BUSY;
        p += w;
        left -= static_cast<size_t>(w);
    }
    // Waits for the queued samples to play before the descriptor closes; its result does not
    // affect the outcome.
    ioctl(fd.get(), SNDCTL_DSP_SYNC, 0);
    return KV_MIXER_OK;
}
