// Receiving kernel messages, handling them, and coldplug.
#include "udevd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "unique_fd.h"

namespace udevd {
namespace {

// trigger_tree writes to a directory before it tests this limit, so a directory at depth 16 is
// still triggered but its children are not.
constexpr int max_depth = 16;
// With 100 ms for each quiet round, coldplug_wait gives up after about 5 seconds of silence.
constexpr int coldplug_rounds = 50;
constexpr int coldplug_round_ms = 100;

} // namespace

handled handle_message(std::span<const char> data, uint32_t sender_port, std::span<char> monitor) {
    // Only the kernel sends from port 0; anything else is forged and must
    // not even count towards coldplug's total.
    if (sender_port != 0)
        return {false, 0};

    // parse_event only appends and never clears, so the event has to start out zeroed. A failed
    // allocation drops the message but still counts it, since coldplug waits for a total.
    std::unique_ptr<uev> e(new (std::nothrow) uev{});
    std::unique_ptr<props> p(new (std::nothrow) props{});
    if (!e || !p || !parse_event(data, *e))
        return {true, 0};

    char syspath[syspath_size];
    make_syspath(*e, syspath);
    bool is_remove = strcmp(e->action, "remove") == 0;
    // A removal, or an event without a subsystem, is still passed on to clients, but with the
    // kernel's variables only.
    bool stores = !is_remove && e->subsystem[0] != '\0';
    if (is_remove) {
        remove_device(*e, syspath);
    } else if (stores) {
        classify(*e, syspath, *p);
        store_device(*e, syspath, *p);
    }
    // The message is built here and sent by drain afterwards, so store_device has already run when
    // a client hears of the device.
    return {true, build_monitor(*e, *p, stores, monitor)};
}

// The timeout applies to each poll, not to the whole call: draining ends once the socket stays
// quiet for timeout_ms. Returns the number of kernel messages, or -1 on an unexpected receive
// error.
int drain(int fd, int timeout_ms, int *counter) {
    int count = 0;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) < 1)
            break;
        char buf[recv_buffer_size];
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        ssize_t got = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (got < 0) {
            // ENOBUFS reports that the receive buffer overflowed and messages were lost; the
            // socket still works, so reading goes on.
            if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR)
                continue;
            return -1;
        }
        char monitor[monitor_size];
        handled h = handle_message(std::span<const char>(buf, static_cast<size_t>(got)),
                                   sender.nl_pid, monitor);
        if (!h.counted)
            continue;
        if (h.monitor_len > 0) {
            sockaddr_nl to{};
            to.nl_family = AF_NETLINK;
            to.nl_pid = 0;
            to.nl_groups = monitor_group;
            sendto(fd, monitor, h.monitor_len, 0, reinterpret_cast<const sockaddr *>(&to),
                   sizeof to);
        }
        ++count;
    }
    if (counter)
        *counter += count;
    return count;
}

// Walks depth first, asking for a parent's event before those of its children, and returns how
// many requests were written whole.
int trigger_tree(int fd, const char *dir, int depth, int *counter) {
    int triggered = 0;
    char path[4100];
    cut_printf(path, sizeof path, "%.4000s/uevent", dir);
    if (kavrin::unique_fd u(open(path, O_WRONLY | O_CLOEXEC)); u) {
        bool whole = write(u.get(), "add", 3) == 3;
        u.reset();
        // Emptying the socket after each write keeps the events of a large tree from piling up in
        // its receive buffer.
        drain(fd, 0, counter);
        if (whole)
            ++triggered;
    }
    if (depth >= max_depth)
        return triggered;

    DIR *d = opendir(dir);
    if (!d)
        return triggered;
    while (dirent *ent = readdir(d)) {
        // Symbolic links are not DT_DIR, so links between sysfs directories cannot lead the walk
        // into a cycle.
        if (ent->d_type != DT_DIR || ent->d_name[0] == '.')
            continue;
        char sub[4202];
        cut_printf(sub, sizeof sub, "%.4000s/%.200s", dir, ent->d_name);
        triggered += trigger_tree(fd, sub, depth + 1, counter);
    }
    closedir(d);
    return triggered;
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it. A
// second instance gets -1 at once instead of waiting.
int take_instance_lock() {
    kavrin::unique_fd fd(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return -1;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return -1;
    return fd.release();
}

int open_control_socket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof control_path <= sizeof addr.sun_path);
    memcpy(addr.sun_path, control_path, sizeof control_path);
    // Non-blocking mode is what ends the accept loop in answer_control once no client is waiting.
    kavrin::unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return -1;
    // A socket left by a daemon that died; the lock says none runs now.
    unlink(control_path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), control_backlog) != 0)
        return -1;
    return fd.release();
}

// Being accepted is all the answer a client gets: the connection is closed without reading or
// writing.
void answer_control(int control_fd) {
    for (;;) {
        int c = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        close(c);
    }
}

int serve(int uevent_fd, int control_fd, int timeout_ms) {
    pollfd pfd[2] = {{uevent_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
    if (poll(pfd, control_fd >= 0 ? 2 : 1, timeout_ms) < 1)
        return 0;
    if (control_fd >= 0 && (pfd[1].revents & POLLIN))
        answer_control(control_fd);
    // An overflow shows up as POLLERR; drain has to receive it to clear it, or poll would keep
    // returning at once.
    if (pfd[0].revents & (POLLIN | POLLERR))
        return drain(uevent_fd, 0, nullptr);
    return 0;
}

// The counter already holds what trigger_tree drained along the way: with 300 triggered and 298
// counted, only two more messages are awaited.
int coldplug_wait(int fd, int triggered, int *counter) {
    int rounds = 0;
    while (*counter < triggered && rounds < coldplug_rounds) {
        drain(fd, coldplug_round_ms, counter);
        ++rounds;
    }
    return rounds;
}

} // namespace udevd
