// A stand-in for the system kernel's own network control files, for tests
// on machines without that kernel: a small FUSE file system holding
// "netctl" (commands written, state read on the same path), "nic_info" and
// "resolv.conf", plus "commands", the log of every command received.
//
//   netctl-standin MOUNTPOINT [STATE_FILE [NIC_INFO_FILE]]
//
// STATE_FILE holds key=value lines that seed the state: wifi, ipv4, ipv6,
// dns, dhcp_server, lease_secs, lease_age, auto_dns (comma-separated
// servers handed out by "DHCP"), no_resolv=1 (no resolv.conf at all).
// Besides the kernel's commands, two test controls are understood:
// "fail PREFIX ERRNO" makes commands starting with PREFIX fail with ERRNO
// ("fail none" clears it), "set KEY VALUE" changes one state key.
// Commands from a user other than root fail with EACCES, unknown or
// malformed ones with EINVAL.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shared by the file system's handlers without a lock, which holds because main runs FUSE with a
// single thread. Keys not listed, such as dhcp_server, are absent until the seed file or a command
// sets them.
std::map<std::string, std::string> state = {
    {"wifi", ""}, {"ipv4", "none"}, {"ipv6", "on"}, {"dns", "auto"}, {"auto_dns", "192.0.2.53"},
};
// Used only while state["dns"] is "static"; the dns command changes the two together.
std::vector<std::string> static_dns;
std::string search;
std::string nic_info;
std::string log_text;
// Counts only while fail_errno is not 0.
std::string fail_prefix;
int fail_errno = 0;

std::vector<std::string> words(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool is_v4(const std::string &s) {
    in_addr a;
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string netctl_text() {
    std::string t;
    for (const char *key :
         {"wifi", "ipv4", "ipv6", "dns", "dhcp_server", "lease_secs", "lease_age"})
        if (state.count(key))
            t += std::string(key) + "=" + state[key] + "\n";
    return t;
}

std::string resolv_text() {
    std::string t;
    if (!search.empty())
        t += "search " + search + "\n";
    if (state["dns"] == "static") {
        for (const auto &s : static_dns)
            t += "nameserver " + s + "\n";
    } else {
        std::string list = state["auto_dns"];
        for (size_t start = 0; start < list.size();) {
            size_t comma = list.find(',', start);
            if (comma == std::string::npos)
                comma = list.size();
            if (comma > start)
                t += "nameserver " + list.substr(start, comma - start) + "\n";
            start = comma + 1;
        }
    }
    return t;
}

bool has_resolv() {
    return state["no_resolv"] != "1";
}

// Carries out one command; 0 or an errno.
int command(const std::string &cmd, uid_t uid) {
    auto w = words(cmd);
    if (w.empty())
        return EINVAL;
    // Stands before the two controls, so these also need root; a blank command has already got
    // EINVAL, whoever sent it.
    if (uid != 0)
        return EACCES;
    if (w[0] == "fail") {
        if (w.size() == 2 && w[1] == "none") {
            fail_prefix.clear();
            fail_errno = 0;
            return 0;
        }
        if (w.size() != 3)
            return EINVAL;
        fail_prefix = w[1];
        fail_errno = std::stoi(w[2]);
        return 0;
    }
    if (w[0] == "set") {
        if (w.size() < 2)
            return EINVAL;
        size_t value = cmd.find(' ', 4);
        state[w[1]] = value == std::string::npos ? "" : cmd.substr(value + 1);
        return 0;
    }
    // Logged before the command is checked, so rejected and deliberately failed commands appear in
    // the log as well.
    log_text += cmd + "\n";
    // Comes before any change, so a command made to fail leaves the state as it was.
    if (fail_errno && cmd.compare(0, fail_prefix.size(), fail_prefix) == 0)
        return fail_errno;
    // The lease is made up: the figures are the same each time and the age does not advance by
    // itself.
    if (w[0] == "dhcp" && w.size() == 1) {
        state["ipv4"] = "dhcp";
        state["dhcp_server"] = "192.0.2.1";
        state["lease_secs"] = "3600";
        state["lease_age"] = "0";
        return 0;
    }
    // Must come before the server list below, where "auto" would be refused as an address.
    if (w[0] == "dns" && w.size() == 2 && w[1] == "auto") {
        state["dns"] = "auto";
        static_dns.clear();
        return 0;
    }
    if (w[0] == "dns" && w.size() >= 2 && w.size() <= 4) {
        // All addresses are checked before anything is stored, so one bad entry leaves the old
        // servers in place. The size limits allow one to three.
        for (size_t i = 1; i < w.size(); ++i)
            if (!is_v4(w[i]))
                return EINVAL;
        state["dns"] = "static";
        static_dns.assign(w.begin() + 1, w.end());
        return 0;
    }
    if (w[0] == "search" && w.size() >= 2 && w.size() <= 4) {
        search.clear();
        // "none" clears the list only when it stands alone; beside other words it is taken as a
        // domain like them.
        if (!(w.size() == 2 && w[1] == "none"))
            for (size_t i = 1; i < w.size(); ++i)
                search += (i > 1 ? " " : "") + w[i];
        return 0;
    }
    if (w[0] == "ipv6" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        state["ipv6"] = w[1];
        return 0;
    }
    return EINVAL;
}

// The single place that decides which files exist and what they hold. getattr, open and read all
// go through it, and the text is made anew on each call.
bool file_text(const char *path, std::string *out) {
    if (strcmp(path, "/netctl") == 0)
        *out = netctl_text();
    else if (strcmp(path, "/nic_info") == 0)
        *out = nic_info;
    else if (strcmp(path, "/resolv.conf") == 0 && has_resolv())
        *out = resolv_text();
    else if (strcmp(path, "/commands") == 0)
        *out = log_text;
    else
        return false;
    return true;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    *st = {};
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    std::string text;
    if (!file_text(path, &text))
        return -ENOENT;
    // The zeroed stat leaves user and group 0, so the files show as root's, with netctl as the one
    // writable file.
    st->st_mode = S_IFREG | (strcmp(path, "/netctl") == 0 ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(text.size());
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    for (const char *name : {".", "..", "netctl", "nic_info", "resolv.conf", "commands"})
        if (strcmp(name, "resolv.conf") != 0 || has_resolv())
            fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
    std::string text;
    if (!file_text(path, &text))
        return -ENOENT;
    // Does not look at the user: someone other than root may get as far as opening netctl for
    // writing and is refused at the write, with EACCES from command.
    if ((fi->flags & O_ACCMODE) != O_RDONLY && strcmp(path, "/netctl") != 0)
        return -EACCES;
    // Every read must see the state of that moment, never a cached page.
    fi->direct_io = 1;
    return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *) {
    std::string text;
    if (!file_text(path, &text))
        return -ENOENT;
    // An offset at or past the end returns 0, which is end of file. It also keeps the subtraction
    // below from wrapping around, as the text can shrink between two reads.
    if (off >= static_cast<off_t>(text.size()))
        return 0;
    size_t n = std::min(size, text.size() - static_cast<size_t>(off));
    memcpy(buf, text.data() + off, n);
    return static_cast<int>(n);
}

int fs_write(const char *path, const char *buf, size_t size, off_t, fuse_file_info *) {
    if (strcmp(path, "/netctl") != 0)
        return -EACCES;
    int err = command(std::string(buf, size), fuse_get_context()->uid);
    // FUSE expects errors as negative numbers; returning the full size tells the writer that
    // everything was taken.
    return err ? -err : static_cast<int>(size);
}

// Truncating succeeds without touching the state, so a program that empties the file before
// writing its command gets no error.
int fs_truncate(const char *, off_t, fuse_file_info *) {
    return 0;
}

// A file that cannot be opened gives "", the same as an empty one.
std::string read_all(const char *path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: netctl-standin MOUNTPOINT [STATE_FILE [NIC_INFO_FILE]]\n");
        return 2;
    }
    if (argc > 2) {
        std::istringstream in(read_all(argv[2]));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                state[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    if (argc > 3)
        nic_info = read_all(argv[3]);
    // Value-initialised, so handlers not set below are null pointers, which FUSE takes as
    // operations that are not offered.
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    std::string mnt = argv[1];
    // -f keeps the process in the foreground, since World::setup watches this very pid and takes
    // its exit as a failure. -s gives the single thread that the unlocked globals rely on.
    // allow_other lets users other than the mounting one reach the files, as runs under nobody
    // need, and the zero timeouts stop the kernel from remembering sizes or a missing resolv.conf
    // after the state has changed.
    const char *fargv[] = {argv[0],
                           "-f",
                           "-s",
                           "-o",
                           "allow_other,attr_timeout=0,entry_timeout=0,negative_timeout=0",
                           mnt.c_str()};
    return fuse_main(static_cast<int>(std::size(fargv)), const_cast<char **>(fargv), &ops, nullptr);
}
