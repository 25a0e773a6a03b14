// Parsing kernel messages, the property set, the device id and the monitor
// message.
#include "udevd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

namespace udevd {
namespace {

// Output that is too long is cut and still terminated; a formatting error leaves an empty string.
void vformat(char *dst, size_t size, const char *format, va_list ap) {
    int n = vsnprintf(dst, size, format, ap);
    if (n < 0)
        dst[0] = '\0';
}

// A variable that is set but empty counts as unset.
const char *env_or(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v && *v ? v : fallback;
}

// Looks a variable up among the stored kernel variables; nullptr when absent.
const char *env_value(const uev &e, std::string_view key) {
    for (int i = 0; i < e.env_count; ++i) {
        std::string_view entry(e.env[i]);
        // The "=" must follow the key directly, so looking for IFINDEX does not match an entry
        // such as IFINDEX2=3. The size test comes first and keeps that index inside the entry.
        if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
            entry[key.size()] == '=')
            return e.env[i] + key.size() + 1;
    }
    return nullptr;
}

// Appends the NUL-terminated TEXT at *LEN if it fits in OUT.
bool append_entry(std::span<char> out, size_t *len, std::string_view text) {
    // The extra byte is for the terminator. An entry that does not fit leaves both the buffer and
    // the length as they were.
    if (*len + text.size() + 1 > out.size())
        return false;
    memcpy(out.data() + *len, text.data(), text.size());
    out[*len + text.size()] = '\0';
    *len += text.size() + 1;
    return true;
}

// The DEVLINKS entry as libudev reads it from a monitor message: the links'
// /dev paths separated by spaces. A link that does not fit whole is left out
// with those after it, so that no path in the list is cut.
void append_devlinks(const props &p, std::span<char> out, size_t *len) {
    constexpr std::string_view key = "DEVLINKS=";
    constexpr std::string_view dev = "/dev/";
    size_t at = *len;
    if (at + key.size() + 1 > out.size())
        return;
    memcpy(out.data() + at, key.data(), key.size());
    // Work goes on in a separate position; the caller's length moves only once the entry is
    // complete.
    size_t end = at + key.size();
    int added = 0;
    for (int i = 0; i < p.link_count; ++i) {
        std::string_view name(p.links[i]);
        // The first link needs no space before it. With "DEVLINKS=" (9 bytes), the link
        // disk/by-uuid/ab takes 5 + 15 bytes, so the entry is 30 bytes with its terminator, and a
        // second link of that length adds 21.
        size_t need = (added > 0 ? 1 : 0) + dev.size() + name.size();
        if (end + need + 1 > out.size())
            break;
        if (added > 0)
            out[end++] = ' ';
        memcpy(out.data() + end, dev.data(), dev.size());
        memcpy(out.data() + end + dev.size(), name.data(), name.size());
        end += dev.size() + name.size();
        ++added;
    }
    // The key already copied lies beyond the caller's length, so the next entry simply overwrites
    // it.
    if (added == 0)
        return;
    out[end] = '\0';
    *len = end + 1;
}

// Stores the value in host byte order; callers apply htonl to the fields that need network order.
void put_u32(char *at, uint32_t v) {
    memcpy(at, &v, sizeof v);
}

} // namespace

// The source need not be terminated; whatever exceeds size - 1 bytes is cut, and the result is
// terminated unless size is 0.
void set_text(char *dst, size_t size, std::string_view src) {
    if (size == 0)
        return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void cut_printf(char *dst, size_t size, const char *format, ...) {
    if (size == 0)
        return;
    va_list ap;
    va_start(ap, format);
    vformat(dst, size, format, ap);
    va_end(ap);
}

const char *sysfs_root() {
    return env_or("KAVRIN_SYSFS", "/sys");
}
const char *fsprobe_path() {
    return env_or("KAVRIN_FSPROBE", "/proc/fsprobe");
}

// Takes what a single read returns and strips trailing newlines and spaces: "3\n" becomes "3" with
// result 1. An empty file gives 0 and a failure -1. When the open fails the buffer is not written,
// so callers must check the result before using it.
int slurp(const char *path, char *buf, size_t size) {
    if (size == 0)
        return -1;
    kavrin::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    ssize_t got = read(fd.get(), buf, size - 1);
    if (got < 0) {
        buf[0] = '\0';
        return -1;
    }
    while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == ' '))
        --got;
    buf[got] = '\0';
    return static_cast<int>(got);
}

// Once the set is full, further properties are dropped without notice; text longer than a slot is
// cut.
void addp(props &p, const char *format, ...) {
    if (p.prop_count >= max_props)
        return;
    va_list ap;
    va_start(ap, format);
    vformat(p.properties[p.prop_count++], prop_size, format, ap);
    va_end(ap);
}

void addlink(props &p, const char *format, ...) {
    if (p.link_count >= max_links)
        return;
    va_list ap;
    va_start(ap, format);
    vformat(p.links[p.link_count++], link_size, format, ap);
    va_end(ap);
}

void addtag(props &p, std::string_view tag) {
    if (p.tag_count >= max_tags)
        return;
    set_text(p.tags[p.tag_count++], tag_size, tag);
}

// Expects a zeroed event. The data is a header such as add@/devices/x, then KEY=value entries,
// each ending in a NUL. The fields are filled from the entries, not from the header, and the event
// is accepted only if both ACTION and DEVPATH had a value.
bool parse_event(std::span<const char> data, uev &e) {
    const char *base = data.data();
    size_t n = data.size();
    if (n == 0 || !memchr(base, '@', n))
        return false;
    const char *header_end = static_cast<const char *>(memchr(base, '\0', n));
    if (!header_end)
        return false;
    size_t pos = static_cast<size_t>(header_end - base) + 1;
    if (pos >= n)
        return false;

    struct field {
        std::string_view key;
        char *dst;
        size_t size;
    };
    const field fields[] = {
        {"ACTION", e.action, action_size},          {"DEVPATH", e.devpath, devpath_size},
        {"DEVTYPE", e.devtype, devtype_size},       {"DEVNAME", e.devname, devname_size},
        {"SUBSYSTEM", e.subsystem, subsystem_size},
    };

    while (pos < n) {
        const char *start = base + pos;
        // A trailing fragment without its terminator (a truncated message) is
        // not an entry: reading on would run past what was received.
        const char *end = static_cast<const char *>(memchr(start, '\0', n - pos));
        if (!end)
            break;
        size_t len = static_cast<size_t>(end - start);
        // Moving on before the checks below lets each of them skip the entry without looping on
        // it.
        pos += len + 1;
        const char *eq = static_cast<const char *>(memchr(start, '=', len));
        if (!eq)
            continue;
        // An entry that cannot be stored whole is ignored altogether, so no field is set from a
        // variable that the stored list lacks.
        if (e.env_count >= max_env || len > env_entry_size - 1)
            continue;
        memcpy(e.env[e.env_count], start, len);
        e.env[e.env_count][len] = '\0';
        ++e.env_count;

        std::string_view key(start, static_cast<size_t>(eq - start));
        std::string_view value(eq + 1, len - key.size() - 1);
        bool known = false;
        for (const field &f : fields) {
            if (key == f.key) {
                // If a key occurs twice, the later value replaces the earlier one.
                set_text(f.dst, f.size, value);
                known = true;
                break;
            }
        }
        if (known)
            continue;
        if (key == "MAJOR") {
            // strtol stops at the latest at the entry's own terminator, which was found above.
            e.major = static_cast<int32_t>(strtol(eq + 1, nullptr, 10));
            e.has_devnum = true;
        } else if (key == "MINOR") {
            e.minor = static_cast<int32_t>(strtol(eq + 1, nullptr, 10));
        }
    }
    return e.devpath[0] != '\0' && e.action[0] != '\0';
}

void make_syspath(const uev &e, char (&out)[syspath_size]) {
    // No separator is added, as the device path brings its own leading slash: /sys and
    // /devices/virtual/net/lo.
    cut_printf(out, sizeof out, "%s%s", sysfs_root(), e.devpath);
}

// Names the device's record, and must give the same name on add and on remove for the record to be
// found again. A device number takes precedence: b8:1 for a block device, c13:64 for others.
// Network interfaces follow as n2, from their index, and the rest as +pci:0000:00:02.0, from
// subsystem and last path component.
void db_name(const uev &e, const char *syspath, char (&out)[db_name_size]) {
    if (e.has_devnum) {
        cut_printf(out, sizeof out, "%c%u:%u", strcmp(e.subsystem, "block") == 0 ? 'b' : 'c',
                   static_cast<unsigned>(e.major), static_cast<unsigned>(e.minor));
        return;
    }
    if (strcmp(e.subsystem, "net") == 0) {
        char path[syspath_size + 16];
        cut_printf(path, sizeof path, "%s/ifindex", syspath);
        char index[32];
        int len = slurp(path, index, sizeof index);
        // By the time a removal is handled the interface's sysfs directory is
        // usually gone; the kernel's own IFINDEX variable still names the
        // record that the add event wrote, which would otherwise stay behind.
        if (len <= 0) {
            const char *from_event = env_value(e, "IFINDEX");
            set_text(index, sizeof index, from_event && *from_event ? from_event : "0");
        }
        cut_printf(out, sizeof out, "n%s", index);
        return;
    }
    const char *slash = strrchr(e.devpath, '/');
    const char *sysname = slash ? slash + 1 : e.devpath;
    cut_printf(out, sizeof out, "+%s:%s", e.subsystem, sysname);
}

// libudev's socket filter compares the subsystem and devtype fields against
// this hash (MurmurHash2, seed 0) of the strings it was asked to match, so a
// message carrying any other hash never reaches a filtering client.
uint32_t monitor_hash(std::string_view s) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto *data = reinterpret_cast<const unsigned char *>(s.data());
    size_t len = s.size();
    uint32_t h = static_cast<uint32_t>(len);
    while (len >= 4) {
        // Assembling the word from bytes gives the same hash on hosts of either byte order and
        // needs no aligned input.
        uint32_t k = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                     static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    // The one to three bytes left over fall through the cases, so each is mixed in before the
    // single multiplication. For "block" the loop takes "bloc" and case 1 the "k"; a length
    // divisible by four skips this step.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Lays out a fixed header, then the kernel's variables, the derived properties, DEVLINKS, TAGS and
// USEC_INITIALIZED. Returns the total length, or 0 when not even the header fits, in which case
// drain sends nothing.
size_t build_monitor(const uev &e, const props &p, bool with_props, std::span<char> out) {
    if (out.size() < monitor_header_size)
        return 0;
    size_t cap = out.size() - monitor_header_size;
    if (cap > monitor_props_max)
        cap = monitor_props_max;
    std::span<char> body = out.subspan(monitor_header_size, cap);
    size_t len = 0;

    for (int i = 0; i < e.env_count; ++i) {
        size_t entry = strlen(e.env[i]) + 1;
        // The kernel's variables stop at the first one that would exceed their budget, which keeps
        // room for the daemon's own entries.
        if (len + entry > monitor_env_budget)
            break;
        append_entry(body, &len, e.env[i]);
    }
    if (with_props) {
        // The budget is tested before each append, so the last property may end beyond it;
        // append_entry still guards the end of the buffer.
        for (int i = 0; i < p.prop_count && len <= monitor_prop_budget; ++i)
            append_entry(body, &len, p.properties[i]);
        // A tag has at most tag_size - 1 characters plus its colon, and "TAGS=:" with its
        // terminator needs 7 bytes, so the text is never cut and t stays inside the buffer.
        char tags[8 + max_tags * tag_size] = "";
        if (p.tag_count > 0) {
            // Colons surround every tag, as in TAGS=:seat:master-of-seat:, so a search for
            // ":seat:" matches a whole tag only.
            size_t t = static_cast<size_t>(snprintf(tags, sizeof tags, "TAGS=:"));
            for (int i = 0; i < p.tag_count; ++i)
                t += static_cast<size_t>(snprintf(tags + t, sizeof tags - t, "%s:", p.tags[i]));
        }
        constexpr std::string_view usec = "USEC_INITIALIZED=1";
        // The links go in whole or not at all, each one, and never take the
        // room of the two entries after them.
        size_t reserved = (tags[0] ? strlen(tags) + 1 : 0) + usec.size() + 1;
        // This test also keeps the subtraction in the next line from wrapping below zero.
        if (p.link_count > 0 && len + reserved < body.size())
            append_devlinks(p, body.first(body.size() - reserved), &len);
        if (tags[0])
            append_entry(body, &len, tags);
        append_entry(body, &len, usec);
    }

    // The header is written last because it carries the final length of the entries.
    char *h = out.data();
    // Eight bytes take in the terminator, which is part of the magic prefix.
    memcpy(h, "libudev", 8);
    // The magic number and the hashes go out in network byte order, the sizes and offsets in host
    // order.
    put_u32(h + 8, htonl(monitor_magic));
    put_u32(h + 12, static_cast<uint32_t>(monitor_header_size));
    // The offset of the entries equals the header size because they start directly after it.
    put_u32(h + 16, static_cast<uint32_t>(monitor_header_size));
    put_u32(h + 20, static_cast<uint32_t>(len));
    put_u32(h + 24, htonl(monitor_hash(e.subsystem)));
    // A device without a DEVTYPE gets 0 here, since the hash of an empty string with seed 0 is 0.
    put_u32(h + 28, htonl(monitor_hash(e.devtype)));
    // These two words are the tag bloom filter. With all bits set, a client's socket filter never
    // rejects the message for its tags.
    put_u32(h + 32, 0xffffffff);
    put_u32(h + 36, 0xffffffff);
    return monitor_header_size + len;
}

} // namespace udevd
