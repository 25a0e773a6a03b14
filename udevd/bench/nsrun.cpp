// Runs a command as root of a new user namespace (mapped to host uid
// 100000) with its own network and mount namespaces, a fresh sysfs and tmpfs
// over /run and /dev: there the kernel's device events are those of the
// namespace's own network devices only, and the host's uevent files refuse
// writes, so a benchmarked daemon touches nothing outside.
//
//   udevd-nsrun COMMAND [ARG...]
#include "../tests/private_world.h"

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

int fail(const char *what) {
    fprintf(stderr, "udevd-nsrun: %s: %s\n", what, strerror(errno));
    return 1;
}

int enter_and_exec(char **argv) {
    if (const char *failed = private_world::enter())
        return fail(failed);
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
        if (!private_world::write_id_maps(pid))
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
