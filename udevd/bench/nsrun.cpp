// Runs a command as root of a new user namespace (mapped to host uid
// 100000) with its own network and mount namespaces, a fresh sysfs and tmpfs
// over /run and /dev: there the kernel's device events are those of the
// namespace's own network devices only, and the host's uevent files refuse
// writes, so a benchmarked daemon touches nothing outside.
//
//   udevd-nsrun COMMAND [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr unsigned host_id = 100000;

bool write_text(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

int fail(const char *what) {
    fprintf(stderr, "udevd-nsrun: %s: %s\n", what, strerror(errno));
    return 1;
}

int enter_and_exec(char **argv) {
    if (setresgid(0, 0, 0) != 0 || (setgroups(0, nullptr), setresuid(0, 0, 0) != 0))
        return fail("becoming root");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make-rprivate");
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return fail("mount sysfs");
    int old_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_dev < 0)
        return fail("open /dev");
    for (const char *dir : {"/run", "/dev"})
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return fail("mount tmpfs");
    int null = open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (null >= 0)
        close(null);
    std::string source = "/proc/self/fd/" + std::to_string(old_dev) + "/null";
    if (mount(source.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind /dev/null");
    close(old_dev);
    if (system("ip link set lo up") != 0)
        return fail("ip link set lo up");
    execvp(argv[0], argv);
    return fail("exec");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 64;
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
        return fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid == 0) {
        char byte = unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1;
        if (byte)
            fail("unshare");
        if (write(ready[1], &byte, 1) != 1 || byte || read(go[0], &byte, 1) != 1)
            _exit(1);
        _exit(enter_and_exec(argv + 1));
    }
    char byte = 1;
    if (read(ready[0], &byte, 1) == 1 && byte == 0) {
        std::string proc = "/proc/" + std::to_string(pid);
        std::string map = "0 " + std::to_string(host_id) + " 65536\n";
        if (!write_text(proc + "/uid_map", map) || !write_text(proc + "/gid_map", map))
            fail("writing the id maps");
        else if (write(go[1], "x", 1) != 1)
            fail("starting the child");
    }
    close(go[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
