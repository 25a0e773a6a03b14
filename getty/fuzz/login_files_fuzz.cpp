// Fuzzes the readers of the login files and the issue banner with arbitrary
// file contents: passwd, shadow, group and locale.conf are all the same
// input, so every parser sees every shape of line.
#include "login.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int fd = memfd_create("login-file", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return 0;
    if (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    getty::etc_paths paths;
    paths.passwd = paths.shadow = paths.group = paths.locale_conf = path.c_str();
    getty::user_entry entry;
    for (const char *name : {"alice", "root", ""})
        getty::lookup_user(name, entry, paths);
    getty::dummy_setting_for(path.c_str());
    getty::collect_groups("alice", 4242, paths);
    getty::read_lang(path.c_str());

    if (std::FILE *in = std::fopen(path.c_str(), "re")) {
        if (std::FILE *out = std::fopen("/dev/null", "we")) {
            getty::expand_issue(in, out, getty::system_identification(), "tty1");
            std::fclose(out);
        }
        std::fclose(in);
    }
    return 0;
}
