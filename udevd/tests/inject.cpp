// Hands crafted kernel messages to the daemon's handler as if the kernel had
// sent them, and broadcasts the results on a real uevent socket:
//   udevd_inject 'ACTION=add' 'DEVPATH=...' ... [-- next message ...]
// This lets the libudev tests exercise devices that a test machine cannot
// create (graphics cards, input devices) through the real wire format.
#include "udevd.h"

#include "fixture.h"
#include <linux/netlink.h>
#include <string>

#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int broadcast(int fd, const std::vector<std::string> &vars) {
    std::vector<char> out(udevd::monitor_size);
    std::string msg = fixture::kernel_message(vars);
    udevd::handled h = udevd::handle_message(msg, 0, out);
    if (h.monitor_len == 0)
        return 1;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = udevd::monitor_group;
    return sendto(fd, out.data(), h.monitor_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) <
           0;
}

} // namespace

int main(int argc, char **argv) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return 2;
    std::vector<std::string> vars;
    int failed = 0;
    for (int i = 1; i <= argc; ++i) {
        if (i == argc || std::string(argv[i]) == "--") {
            if (!vars.empty())
                failed |= broadcast(fd, vars);
            vars.clear();
            continue;
        }
        vars.emplace_back(argv[i]);
    }
    close(fd);
    return failed;
}
