// Fuzzes a login as the account files answer it: the name typed at the
// terminal, then passwd, shadow and group, each its own text (parts joined
// by a line "===="). The name goes through the terminal line reader, the
// account through the lookup, the group list, the hash comparison and the
// choice of shell, so that names, ids, hashes and shells from the files
// meet each other as they do at a real login (login_files_fuzz gives every
// file the same text and fixed names instead).
#include "login.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::string_view separator = "\n====\n";

struct memfile {
    int fd = memfd_create("account-file", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    bool put(std::string_view text) const {
        return fd >= 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
               lseek(fd, 0, SEEK_SET) == 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const memfile typed, passwd, shadow, group;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string_view parts[4];
    for (std::string_view &part : parts) {
        std::size_t cut = in.find(separator);
        part = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + separator.size());
    }
    if (!typed.put(parts[0]) || !passwd.put(parts[1]) || !shadow.put(parts[2]) ||
        !group.put(parts[3]))
        return 0;

    char name[getty::login_name_size];
    if (!getty::read_tty_line(typed.fd, name))
        return 0;
    getty::etc_paths paths;
    paths.passwd = passwd.path.c_str();
    paths.shadow = shadow.path.c_str();
    paths.group = group.path.c_str();
    getty::user_entry entry;
    if (!getty::lookup_user(name, entry, paths))
        return 0;
    getty::group_list groups = getty::collect_groups(name, entry.gid, paths);
    if (groups.count < 1 || groups.count > getty::max_groups)
        __builtin_trap();
    getty::hashes_differ(name, entry.hash);
    std::string shell = getty::choose_shell(
        entry, std::nullopt, [&](const char *path) { return std::strcmp(path, entry.shell) == 0; });
    getty::login_argv0(shell);
    getty::session_path(entry.uid);
    return 0;
}
