// Fixture trees laid out as /sys/block is: one entry per disk, a symbolic
// link into the devices tree whose path tells the transport, with size,
// device/vendor, device/model and one directory per partition.
#pragma once

#include "testsupport.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fx {

struct part {
    std::string name;
    std::string sectors;
};

struct disk {
    std::string name;
    std::string sectors; // content of the size file; empty for no file
    std::string vendor = "";
    std::string model = "";
    // Where the entry leads inside the devices tree (for example
    // "pci0000:00/0000:00:04.0/virtio1"); empty makes a plain directory.
    std::string device_path = "";
    std::vector<part> parts = {};
};

inline bool mkdirs(const std::string &path) {
    std::string cur;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Builds ROOT/block (the /sys/block stand-in) and ROOT/devices. LINK_BASE is
// what a link's target starts with to reach ROOT/devices from ROOT/block:
// "../devices" as on the real system, or an absolute path.
inline std::string make_tree(const std::string &root, const std::vector<disk> &disks,
                             const std::string &link_base = "../devices") {
    if (!mkdirs(root + "/block"))
        return "cannot make " + root + "/block";
    for (const disk &d : disks) {
        std::string dir = root + "/block/" + d.name;
        if (!d.device_path.empty()) {
            std::string real = root + "/devices/" + d.device_path + "/block/" + d.name;
            if (!mkdirs(real))
                return "cannot make " + real;
            std::string target = link_base + "/" + d.device_path + "/block/" + d.name;
            if (::symlink(target.c_str(), dir.c_str()) != 0)
                return "cannot link " + dir;
            dir = real;
        } else if (!mkdirs(dir)) {
            return "cannot make " + dir;
        }
        if (!d.sectors.empty() && !ts::write_file(dir + "/size", d.sectors + "\n"))
            return "cannot write size";
        if (!d.vendor.empty() || !d.model.empty()) {
            mkdirs(dir + "/device");
            ts::write_file(dir + "/device/vendor", d.vendor + "\n");
            ts::write_file(dir + "/device/model", d.model + "\n");
        }
        for (const part &p : d.parts) {
            mkdirs(dir + "/" + p.name);
            ts::write_file(dir + "/" + p.name + "/size", p.sectors + "\n");
        }
    }
    return "";
}

} // namespace fx
