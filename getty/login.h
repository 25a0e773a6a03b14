// kavrin-getty: terminal login. The operations the program is built from,
// kept apart from main so that the unit tests can drive them on files and
// descriptors of their own.
//
// Nothing here exits or sleeps; a failure comes back as a `fault` that the
// program turns into its one fatal message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/utsname.h>
#include <vector>

namespace getty {

// Sizes of the account record's texts, each including the terminating zero.
inline constexpr std::size_t name_size = 64;
inline constexpr std::size_t hash_size = 256;
inline constexpr std::size_t home_size = 256;
inline constexpr std::size_t shell_size = 256;

// What the dialogue reads: a login name of at most 63 characters and a
// password of at most 255, each buffer with room for the terminating zero.
inline constexpr std::size_t login_name_size = 64;
inline constexpr std::size_t password_size = 256;

// The device path holds 127 characters.
inline constexpr std::size_t device_path_size = 128;

// Lines of the files under /etc are read in pieces of at most one less than
// these sizes; a longer line arrives piece by piece.
inline constexpr std::size_t passwd_piece_size = 1024;
inline constexpr std::size_t group_piece_size = 2048;
inline constexpr std::size_t locale_piece_size = 256;

// LANG holds 127 characters, the shell's argument zero 255.
inline constexpr std::size_t lang_size = 128;
inline constexpr std::size_t argv0_size = 256;

// The group list holds 64 ids, the primary group included.
inline constexpr std::size_t max_groups = 64;

// Fields split from a line of each file; the last one takes the rest.
inline constexpr std::size_t passwd_max_fields = 8;
inline constexpr std::size_t group_max_fields = 4;

// cat_file copies in chunks of this size.
inline constexpr std::size_t copy_chunk_size = 1024;

inline constexpr int max_attempts = 5;
inline constexpr unsigned pause_seconds = 2;

// A SHA-512 setting whose fixed salt is no secret: it only gives crypt real
// work to do for names that have no usable hash, so that those refusals take
// as long as the others, on a machine whose shadow file holds no hash to
// take the method from (see dummy_setting_for).
inline constexpr char dummy_setting[] = "$6$kavrindummy$";

inline constexpr char usage_text[] =
    "usage: kavrin-getty [-a user] [-i issue] [-l shell] tty [term]\n";

// One account, as lookup_user fills it. Texts are cut to their size and
// always terminated.
struct user_entry {
    char name[name_size];
    char hash[hash_size];
    char home[home_size];
    char shell[shell_size];
    std::int32_t uid;
    std::int32_t gid;
    // The shadow file's expiry date (its eighth field) has come: the
    // account is refused like a locked one.
    bool expired;
};

// Where the login files live; the program uses the defaults, the unit tests
// point them at fixtures.
struct etc_paths {
    const char *passwd = "/etc/passwd";
    const char *shadow = "/etc/shadow";
    const char *group = "/etc/group";
    const char *locale_conf = "/etc/locale.conf";
    const char *nologin = "/etc/nologin";
    const char *motd = "/etc/motd";
    // The login records that who and last read.
    const char *utmp = "/run/utmp";
    const char *wtmp = "/var/log/wtmp";
};

// What failed (a path or a short text) and the system error that goes with it.
struct fault {
    std::string what;
    int error = 0;
};

// The command line, fixed once it is read.
struct settings {
    std::string tty = "console";
    std::string issue = "/etc/issue";
    std::optional<std::string> fallback_shell;
    std::optional<std::string> autologin;
    std::optional<std::string> term;
};

// Options "a:i:l:" (separate or attached argument, "--" ends them), then the
// terminal and the terminal type. nullopt means a usage error.
std::optional<settings> parse_command_line(std::span<const std::string_view> args);

// The terminal name without a leading "/dev/".
std::string_view short_tty_name(std::string_view tty);
// "linux" for tty<digit>..., "vt100" for everything else.
std::string_view default_term_type(std::string_view short_name);
// "/dev/" + NAME, or NAME itself when it is absolute.
std::string device_path(std::string_view name);

// Ends LINE at its first newline and splits it at ":"; the last of FIELDS
// takes the rest of the line. Returns the number of fields (at least 1).
std::size_t split_fields(char *line, std::span<char *> fields);
// A non-empty decimal integer that fills the whole text and fits 32 bits;
// passwd ids may carry a sign, group ids may not.
enum class sign { allowed, refused };
std::optional<std::int32_t> parse_id(const char *text, sign allow = sign::allowed);

// Seconds in a day, the unit of the shadow file's dates.
inline constexpr std::int64_t seconds_per_day = 86400;
// Today as the shadow file counts days: whole days since 1970-01-01 UTC.
std::int64_t days_since_epoch();
// Whether the shadow expiry field FIELD (the eighth, possibly followed by
// ":" and the reserved ninth) says the account has expired on day TODAY.
// Empty and 0 mean never, as for the system's own tools; a date expires the
// account from that day on. A field that is not a number refuses the
// account, as the system's shadow parser ignores such a line.
bool shadow_expired(std::string_view field, std::int64_t today);

// Fills ENTRY for NAME from passwd (and shadow when the hash is "x"); TODAY
// decides whether the shadow expiry date has come.
bool lookup_user(const char *name, user_entry &entry, const etc_paths &paths = {},
                 std::int64_t today = days_since_epoch());

// The setting the password check hands to crypt for a name without a usable
// hash: the first real hash of the shadow file, so that such a refusal costs
// what checking a real account costs on this machine (its method, cost and
// salt length), or the fixed SHA-512 dummy when the file holds none.
std::string dummy_setting_for(const char *shadow_path);

// The difference test between a crypt result and the stored hash: every
// position of RESULT is compared, whatever the earlier ones gave.
bool hashes_differ(const char *result, const char *stored);
// Checks PASSWORD against ENTRY (nullptr for an unknown name) and wipes the
// whole buffer afterwards. Unknown, locked and expired accounts run crypt on
// DUMMY and are refused.
bool check_password(const user_entry *entry, std::span<char, password_size> password,
                    const char *dummy = dummy_setting);

struct group_list {
    std::array<gid_t, max_groups> ids{};
    std::size_t count = 0;
};
// The primary group, then every group of the group file that lists NAME.
group_list collect_groups(const char *name, std::int32_t gid, const etc_paths &paths = {});

// The value of the last "LANG=" line of the locale file, or "".
std::string read_lang(const char *path);

// The account's shell, the -l shell, or the first of the built-in ones that
// IS_EXECUTABLE accepts, else "/bin/sh".
std::string choose_shell(const user_entry &entry, const std::optional<std::string> &fallback,
                         const std::function<bool(const char *)> &is_executable);
// "-" + the last path component of SHELL, cut to the argument-zero size.
std::string login_argv0(std::string_view shell);
// The session's PATH.
const char *session_path(std::int32_t uid);

// Copies the issue text from IN to OUT with the backslash escapes replaced.
void expand_issue(std::FILE *in, std::FILE *out, const utsname &id, std::string_view short_name);
// The identification of the running system, all texts empty if the query fails.
utsname system_identification();

// Reads one line from FD into BUFFER, one byte at a time. Returns 1 when a
// line ended or input ended after kept characters, else 0.
int read_tty_line(int fd, std::span<char> buffer);

// Copies PATH to standard output; a file that cannot be opened is skipped.
void cat_file(const char *path);

} // namespace getty
