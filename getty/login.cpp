#include "login.h"

#include "unique_fd.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace getty {
namespace {

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Copies SRC into DST, cut to DST's size and always terminated.
template <std::size_t N>
void copy_text(char (&dst)[N], std::string_view src) {
    std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

struct piece_info {
    // The piece does not begin a line: it is the tail of an overlong one.
    bool continues_line = false;
    // The line goes on after this piece.
    bool cut = false;
};

// Reads a file in pieces of at most buffer-size - 1 characters, which is how
// the login files are read: a longer line arrives as several pieces.
class piece_reader {
  public:
    explicit piece_reader(const char *path) : file_(std::fopen(path, "re")) {}
    explicit operator bool() const { return file_ != nullptr; }

    bool next(std::span<char> buffer, piece_info &info) {
        std::FILE *f = file_.get();
        std::size_t limit = buffer.size() - 1;
        std::size_t n = 0;
        int c = EOF;
        while (n < limit && (c = std::getc(f)) != EOF) {
            buffer[n++] = static_cast<char>(c);
            if (c == '\n')
                break;
        }
        if (n == 0)
            return false;
        buffer[n] = '\0';
        info.continues_line = !at_line_start_;
        info.cut = false;
        if (buffer[n - 1] != '\n' && n == limit) {
            int peek = std::getc(f);
            // A line that exactly fills the piece is whole; its newline is
            // taken now so that it does not come back as an empty line.
            if (peek != EOF && peek != '\n') {
                std::ungetc(peek, f);
                info.cut = true;
            }
        }
        at_line_start_ = !info.cut;
        return true;
    }

    // The next piece that begins a line. The tail of an overlong line is
    // text inside someone else's entry, never an entry of its own.
    bool next_entry(std::span<char> buffer, piece_info &info) {
        while (next(buffer, info))
            if (!info.continues_line)
                return true;
        return false;
    }

  private:
    unique_file file_;
    bool at_line_start_ = true;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True when the comma-separated MEMBERS name NAME. The last member of a
// piece that was cut is only the start of a name and never matches, so that
// a cut "alice" cannot give her groups to a user "ali".
bool lists_member(char *members, const char *name, bool last_is_partial) {
    char *p = members;
    for (;;) {
        char *comma = std::strchr(p, ',');
        if (!comma)
            return !last_is_partial && std::strcmp(p, name) == 0;
        *comma = '\0';
        if (std::strcmp(p, name) == 0)
            return true;
        p = comma + 1;
    }
}

std::optional<std::string_view> issue_escape(char letter, const utsname &id,
                                             std::string_view short_name) {
    switch (letter) {
    case 'l':
        return short_name;
    case 'm':
        return id.machine;
    case 'n':
        return id.nodename;
    case 'r':
        return id.release;
    case 's':
        return id.sysname;
    default:
        return std::nullopt;
    }
}

// A hash of a method crypt knows, legacy ones included: a "$"-prefixed one,
// or a traditional DES hash of exactly 13 characters. Locked ("!..."),
// empty and broken fields are no measure of what checking costs.
bool is_real_hash(const char *field) {
    constexpr std::size_t des_hash_length = 13;
    int check = crypt_checksalt(field);
    if (field[0] == '$')
        return check == CRYPT_SALT_OK || check == CRYPT_SALT_METHOD_LEGACY;
    return check == CRYPT_SALT_METHOD_LEGACY && std::strlen(field) == des_hash_length;
}

} // namespace

std::optional<settings> parse_command_line(std::span<const std::string_view> args) {
    settings s;
    std::size_t i = 1;
    for (; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        char letter = arg[1];
        if (letter != 'a' && letter != 'i' && letter != 'l')
            return std::nullopt;
        std::string_view value;
        if (arg.size() > 2) {
            value = arg.substr(2);
        } else {
            if (++i >= args.size())
                return std::nullopt;
            value = args[i];
        }
        if (letter == 'a')
            s.autologin = std::string(value);
        else if (letter == 'i')
            s.issue = std::string(value);
        else
            s.fallback_shell = std::string(value);
    }
    if (i < args.size())
        s.tty = std::string(args[i++]);
    if (i < args.size())
        s.term = std::string(args[i++]);
    return s;
}

std::string_view short_tty_name(std::string_view tty) {
    constexpr std::string_view dev = "/dev/";
    if (tty.starts_with(dev))
        tty.remove_prefix(dev.size());
    return tty;
}

std::string_view default_term_type(std::string_view short_name) {
    bool console_tty =
        short_name.size() > 3 && short_name.starts_with("tty") && is_digit(short_name[3]);
    return console_tty ? "linux" : "vt100";
}

std::string device_path(std::string_view name) {
    return name.starts_with('/') ? std::string(name) : "/dev/" + std::string(name);
}

std::size_t split_fields(char *line, std::span<char *> fields) {
    if (char *nl = std::strchr(line, '\n'))
        *nl = '\0';
    std::size_t n = 0;
    char *p = line;
    fields[n++] = p;
    while (n < fields.size()) {
        char *colon = std::strchr(p, ':');
        if (!colon)
            break;
        *colon = '\0';
        p = colon + 1;
        fields[n++] = p;
    }
    return n;
}

std::optional<std::int32_t> parse_id(const char *text, sign allow) {
    const char *p = text;
    bool negative = false;
    if (allow == sign::allowed && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (*p == '\0')
        return std::nullopt;
    // A value outside 32 bits is refused rather than wrapped: "4294967296"
    // must not become uid 0.
    constexpr std::int64_t limit = std::int64_t{1} << 31;
    std::int64_t value = 0;
    for (; *p; ++p) {
        if (!is_digit(*p))
            return std::nullopt;
        value = value * 10 + (*p - '0');
        if (value > limit)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value >= limit)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int64_t days_since_epoch() {
    return static_cast<std::int64_t>(std::time(nullptr)) / seconds_per_day;
}

bool shadow_expired(std::string_view field, std::int64_t today) {
    field = field.substr(0, field.find(':'));
    if (field.empty())
        return false;
    // Days since 1970 fit easily; more digits than that are no date.
    constexpr std::size_t max_digits = 18;
    std::int64_t day = 0;
    if (field.size() > max_digits)
        return true;
    for (char c : field) {
        if (!is_digit(c))
            return true;
        day = day * 10 + (c - '0');
    }
    return day > 0 && today >= day;
}

bool lookup_user(const char *name, user_entry &entry, const etc_paths &paths, std::int64_t today) {
    std::memset(&entry, 0, sizeof entry);
    bool found = false;
    {
        piece_reader passwd(paths.passwd);
        if (!passwd)
            return false;
        char line[passwd_piece_size];
        piece_info info;
        while (!found && passwd.next_entry(line, info)) {
            char *f[passwd_max_fields];
            if (split_fields(line, f) < 7 || std::strcmp(f[0], name) != 0)
                continue;
            auto uid = parse_id(f[2]);
            auto gid = parse_id(f[3]);
            if (!uid || !gid)
                continue;
            copy_text(entry.name, f[0]);
            copy_text(entry.hash, f[1]);
            copy_text(entry.home, f[5]);
            copy_text(entry.shell, f[6]);
            entry.uid = *uid;
            entry.gid = *gid;
            found = true;
        }
    }
    if (!found)
        return false;
    if (std::strcmp(entry.hash, "x") != 0)
        return true;

    // Until the shadow file says otherwise the account is locked.
    copy_text(entry.hash, "!");
    piece_reader shadow(paths.shadow);
    if (!shadow)
        return true;
    char line[passwd_piece_size];
    piece_info info;
    while (shadow.next_entry(line, info)) {
        char *f[passwd_max_fields];
        std::size_t n = split_fields(line, f);
        if (n >= 2 && std::strcmp(f[0], name) == 0) {
            copy_text(entry.hash, f[1]);
            // The last field also holds the reserved ninth one. A line cut
            // before it has no expiry date to give.
            entry.expired = n == passwd_max_fields && !info.cut &&
                            shadow_expired(f[passwd_max_fields - 1], today);
            break;
        }
    }
    // The line held the account's hash; only `entry` keeps it from here on.
    explicit_bzero(line, sizeof line);
    return true;
}

bool hashes_differ(const char *result, const char *stored) {
    std::size_t result_len = std::strlen(result);
    std::size_t stored_len = std::strlen(stored);
    unsigned char differ = result_len != stored_len;
    for (std::size_t i = 0; i < result_len; ++i) {
        char other = i < stored_len ? stored[i] : stored[0];
        differ |= static_cast<unsigned char>(result[i] ^ other);
    }
    return differ != 0;
}

std::string dummy_setting_for(const char *shadow_path) {
    piece_reader shadow(shadow_path);
    if (!shadow)
        return dummy_setting;
    char line[passwd_piece_size];
    piece_info info;
    while (shadow.next_entry(line, info)) {
        char *f[passwd_max_fields];
        if (split_fields(line, f) < 2)
            continue;
        if (is_real_hash(f[1])) {
            std::string setting(f[1]);
            explicit_bzero(line, sizeof line);
            return setting;
        }
    }
    explicit_bzero(line, sizeof line);
    return dummy_setting;
}

bool check_password(const user_entry *entry, std::span<char, password_size> password,
                    const char *dummy) {
    bool use_dummy = !entry || entry->hash[0] == '!' || entry->hash[0] == '*' || entry->expired;
    const char *setting = use_dummy ? dummy : entry->hash;
    password[password_size - 1] = '\0';

    // crypt runs in every case, so that unknown and locked names cost as much
    // as real ones. Its scratch space is ours, so that it can be wiped too.
    auto data = std::make_unique<crypt_data>();
    const char *result = crypt_r(password.data(), setting, data.get());
    bool accepted = result && !use_dummy && result[0] != '*' && !hashes_differ(result, entry->hash);

    explicit_bzero(password.data(), password.size());
    explicit_bzero(data.get(), sizeof *data);
    return accepted;
}

group_list collect_groups(const char *name, std::int32_t gid, const etc_paths &paths) {
    group_list groups;
    groups.ids[groups.count++] = static_cast<gid_t>(gid);
    piece_reader file(paths.group);
    if (!file)
        return groups;
    char line[group_piece_size];
    piece_info info;
    while (groups.count < max_groups && file.next_entry(line, info)) {
        char *f[group_max_fields];
        if (split_fields(line, f) < group_max_fields)
            continue;
        auto id = parse_id(f[2], sign::refused);
        if (!id || *id == gid)
            continue;
        if (lists_member(f[3], name, info.cut))
            groups.ids[groups.count++] = static_cast<gid_t>(*id);
    }
    return groups;
}

std::string read_lang(const char *path) {
    std::string lang;
    piece_reader file(path);
    if (!file)
        return lang;
    constexpr std::string_view key = "LANG=";
    char line[locale_piece_size];
    piece_info info;
    while (file.next_entry(line, info)) {
        if (std::strncmp(line, key.data(), key.size()) != 0)
            continue;
        line[std::strcspn(line, "\r\n")] = '\0';
        std::string_view value(line + key.size());
        lang.assign(value.substr(0, lang_size - 1));
    }
    return lang;
}

std::string choose_shell(const user_entry &entry, const std::optional<std::string> &fallback,
                         const std::function<bool(const char *)> &is_executable) {
    if (entry.shell[0])
        return entry.shell;
    if (fallback)
        return *fallback;
    for (const char *shell : {"/bin/kavrin-sh", "/usr/bin/kavrin-sh"})
        if (is_executable(shell))
            return shell;
    return "/bin/sh";
}

std::string login_argv0(std::string_view shell) {
    std::size_t slash = shell.rfind('/');
    std::string_view last = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
    std::string argv0 = "-" + std::string(last);
    if (argv0.size() > argv0_size - 1)
        argv0.resize(argv0_size - 1);
    return argv0;
}

const char *session_path(std::int32_t uid) {
    return uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                    : "/usr/local/bin:/usr/bin:/bin";
}

void expand_issue(std::FILE *in, std::FILE *out, const utsname &id, std::string_view short_name) {
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c != '\\') {
            std::putc(c, out);
            continue;
        }
        c = std::getc(in);
        if (c == EOF)
            break;
        auto text = issue_escape(static_cast<char>(c), id, short_name);
        if (text)
            std::fwrite(text->data(), 1, text->size(), out);
        else
            std::putc(c, out);
    }
}

utsname system_identification() {
    utsname id{};
    if (uname(&id) != 0)
        std::memset(&id, 0, sizeof id);
    return id;
}

int read_tty_line(int fd, std::span<char> buffer) {
    std::size_t limit = buffer.size() - 1;
    std::size_t kept = 0;
    for (;;) {
        unsigned char c;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            buffer[kept] = '\0';
            return kept > 0 ? 1 : 0;
        }
        if (c == '\n' || c == '\r') {
            buffer[kept] = '\0';
            return 1;
        }
        if (c < 0x20)
            continue;
        if (kept < limit)
            buffer[kept++] = static_cast<char>(c);
    }
}

void cat_file(const char *path) {
    kavrin::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return;
    char chunk[copy_chunk_size];
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        ssize_t done = 0;
        while (done < got) {
            ssize_t w = ::write(STDOUT_FILENO, chunk + done, static_cast<std::size_t>(got - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += w;
        }
        if (done < got)
            break;
    }
}

} // namespace getty
