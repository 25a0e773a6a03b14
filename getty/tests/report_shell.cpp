// The login shell of the test accounts: it reports what it was started with
// (arguments, identity, groups, directory, environment, signals, terminal)
// on its standard output, one "key=value" line each, between markers that
// the tests look for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace {

// The mask lines of /proc/self/status, e.g. "SigIgn:\t0000000000000000".
// Ignored signals are the only dispositions that survive an exec, so SigIgn
// is exactly what the shell was given.
std::string status_field(const char *key) {
    std::FILE *f = std::fopen("/proc/self/status", "re");
    if (!f)
        return "?";
    char line[512];
    std::string value = "?";
    std::size_t len = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
            char *v = line + len + 1;
            v += std::strspn(v, " \t");
            v[std::strcspn(v, "\n")] = '\0';
            value = v;
            break;
        }
    }
    std::fclose(f);
    return value;
}

} // namespace

int main(int argc, char **argv) {
    std::printf("REPORT-BEGIN\n");
    std::printf("argv0=%s\n", argc > 0 ? argv[0] : "");
    std::printf("argc=%d\n", argc);

    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::printf("uids=%u,%u,%u\n", ru, eu, su);
    std::printf("gids=%u,%u,%u\n", rg, eg, sg);
    gid_t groups[256];
    int n = getgroups(256, groups);
    std::printf("groups=");
    for (int i = 0; i < n; ++i)
        std::printf("%s%u", i ? "," : "", groups[i]);
    std::printf("\n");
    // A session whose privileges were dropped cannot become root again.
    std::printf("regain_root=%s\n", ru != 0 && setuid(0) == 0 ? "yes" : "no");
    // The program keeps itself undumpable; the shell must get the usual setting.
    std::printf("dumpable=%d\n", prctl(PR_GET_DUMPABLE));

    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (char **e = environ; *e; ++e)
        std::printf("env=%s\n", *e);

    std::printf("sigign=%s\n", status_field("SigIgn").c_str());
    std::printf("sigblk=%s\n", status_field("SigBlk").c_str());

    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0) {
        std::printf("tty_owner=%u:%u\n", st.st_uid, st.st_gid);
        std::printf("tty_mode=%04o\n", st.st_mode & 07777);
    }
    const char *name = ttyname(STDIN_FILENO);
    std::printf("ttyname=%s\n", name ? name : "?");
    // The terminal is the controlling one when /dev/tty opens and our
    // session is the terminal's session.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool controlling = tty >= 0 && tcgetsid(STDIN_FILENO) == getsid(0);
    if (tty >= 0)
        close(tty);
    std::printf("ctty=%s\n", controlling ? "yes" : "no");
    std::printf("foreground=%s\n", tcgetpgrp(STDIN_FILENO) == getpgrp() ? "yes" : "no");

    // Descriptors the session was given besides the terminal ones.
    std::string fds;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                continue;
            fds += (fds.empty() ? "" : ",") + std::string(e->d_name);
        }
        closedir(d);
    }
    std::printf("fds=%s\n", fds.c_str());

    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
        std::printf("iflag=%#o\n", t.c_iflag);
        std::printf("oflag=%#o\n", t.c_oflag);
        std::printf("cflag_bits=%#o\n", t.c_cflag & (CSIZE | CREAD | HUPCL | PARENB));
        std::printf("lflag=%#o\n", t.c_lflag);
        std::printf("cc=");
        for (int i : {VINTR, VQUIT, VERASE, VKILL, VEOF, VTIME, VMIN, VSTART, VSTOP, VSUSP})
            std::printf("%02x", t.c_cc[i]);
        std::printf("\n");
    }
    std::printf("REPORT-END\n");
    std::fflush(stdout);
    return 0;
}
