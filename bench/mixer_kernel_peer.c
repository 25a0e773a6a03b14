// The peer of `kavrin-mixer status --json` on the kernel back end: the
// same device requests made by a plain program with no logic of its own
// (the OSS mixer's volume, mute, record mask and level, then the ALSA
// control device's card name and its "Capture Source" control, found by
// trying numeric ids up to 96), printed as one JSON line.
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sound/asound.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The system kernel's own mute request on the OSS mixer.
#define MIXER_READ_MUTE 0x80044DF0UL
#define CAPTURE_NUMID_MAX 96
#define CAPTURE_ITEMS_MAX 8

int main(void) {
    int fd = open("/dev/mixer", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    int volume = 0, mute = 0, recmask = 0, reclev = 0;
    if (ioctl(fd, SOUND_MIXER_READ_VOLUME, &volume) != 0)
        return 2;
    ioctl(fd, MIXER_READ_MUTE, &mute);
    int has_input = ioctl(fd, SOUND_MIXER_READ_RECMASK, &recmask) == 0 && recmask != 0 &&
                    ioctl(fd, SOUND_MIXER_READ_RECLEV, &reclev) == 0;
    close(fd);

    struct snd_ctl_card_info card;
    memset(&card, 0, sizeof card);
    char input[64] = "";
    int ctl = open("/dev/snd/controlC0", O_RDWR | O_CLOEXEC);
    if (ctl >= 0) {
        ioctl(ctl, SNDRV_CTL_IOCTL_CARD_INFO, &card);
        for (unsigned numid = 1; numid <= CAPTURE_NUMID_MAX; ++numid) {
            struct snd_ctl_elem_info info;
            memset(&info, 0, sizeof info);
            info.id.numid = numid;
            if (ioctl(ctl, SNDRV_CTL_IOCTL_ELEM_INFO, &info) != 0 ||
                info.type != SNDRV_CTL_ELEM_TYPE_ENUMERATED ||
                strncmp((const char *)info.id.name, "Capture Source", sizeof info.id.name) != 0)
                continue;
            char items[CAPTURE_ITEMS_MAX][64];
            unsigned count = info.value.enumerated.items;
            if (count > CAPTURE_ITEMS_MAX)
                count = CAPTURE_ITEMS_MAX;
            for (unsigned i = 0; i < count; ++i) {
                struct snd_ctl_elem_info item;
                memset(&item, 0, sizeof item);
                item.id.numid = numid;
                item.value.enumerated.item = i;
                items[i][0] = 0;
                if (ioctl(ctl, SNDRV_CTL_IOCTL_ELEM_INFO, &item) == 0)
                    snprintf(items[i], sizeof items[i], "%.*s",
                             (int)sizeof item.value.enumerated.name, item.value.enumerated.name);
            }
            struct snd_ctl_elem_value value;
            memset(&value, 0, sizeof value);
            value.id.numid = numid;
            if (ioctl(ctl, SNDRV_CTL_IOCTL_ELEM_READ, &value) == 0 &&
                value.value.enumerated.item[0] < count)
                snprintf(input, sizeof input, "%s", items[value.value.enumerated.item[0]]);
            break;
        }
        close(ctl);
    }
    int level = ((volume & 0xff) + ((volume >> 8) & 0xff) + 1) / 2;
    int in_level = ((reclev & 0xff) + ((reclev >> 8) & 0xff) + 1) / 2;
    printf("{\"ok\":true,\"backend\":\"kernel\",\"volume\":%d,\"mute\":%s,\"card\":\"%.*s\","
           "\"input\":\"%s\",\"has_input\":%s,\"input_volume\":%d}\n",
           level, mute ? "true" : "false", (int)sizeof card.longname, (const char *)card.longname,
           input, has_input ? "true" : "false", has_input ? in_level : 0);
    return 0;
}
