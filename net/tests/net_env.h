// A private world for one kavrin-net integration test, built inside the
// test's namespaces: the kernel stand-in mounted on a private directory,
// /etc overlaid so that its files can be replaced by fixtures and renamed
// over, and a settings directory of its own.
#pragma once

#include "testsupport.h"

#include <functional>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nt {

struct WorldOptions {
    std::string state;    // seed of the stand-in (key=value lines)
    std::string nic_info; // text of nic_info
    // Use the specified settings directory (/etc/kavrin inside the /etc
    // overlay) instead of KAVRIN_NETCTL_DIR.
    bool default_conf_dir = false;
};

class World {
  public:
    World() = default;
    World(const World &) = delete;
    World &operator=(const World &) = delete;
    ~World();

    // "" or what failed.
    std::string setup(const WorldOptions &opts = {});
    // Runs kavrin-net with the world's environment, as root or as nobody.
    ts::RunResult net(const std::vector<std::string> &args, bool as_nobody = false) const;
    // Writes a command (or a test control) to the stand-in's netctl.
    bool ctl(const std::string &command) const;
    // The commands the stand-in received so far.
    std::string commands() const;
    std::string conf_dir() const { return conf_; }
    std::string conf_file() const { return conf_ + "/network.conf"; }
    std::string proc() const { return dir_.file("proc"); }
    std::vector<std::string> env() const;
    // Adds "NAME=value" to the environment of every later run.
    void add_env(const std::string &entry) { extra_env_.push_back(entry); }

  private:
    ts::TempDir dir_;
    std::string conf_;
    std::vector<std::string> extra_env_;
    pid_t standin_ = -1;
    bool etc_mounted_ = false;
};

using ts::Errors;

// The first line of every network.conf the tool writes.
inline const std::string conf_header = "# kavrin-net：網路設定（由「網路」設定程式或 kavrin-net "
                                       "寫入，開機時套用；見 docs/NETWORK.md）\n";

// The text of PATH, or "<missing>".
std::string file(const std::string &path);

// The namespaces a world is built in: network, mount and UTS.
inline constexpr int world_ns = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS;

using WorldBody = std::function<std::string(World &)>;
// Runs BODY in fresh namespaces (world_ns) on a world set up with OPTS;
// "" or what failed: the set-up, or the text BODY returns.
std::string in_world(const WorldOptions &opts, const WorldBody &body);
std::string in_world(const WorldBody &body);
// The same with the managed card's link made first: the veth pair
// eth0/peer0, both ends down.
std::string in_world_with_card(const WorldOptions &opts, const WorldBody &body);
std::string in_world_with_card(const WorldBody &body);
// The same with both ends of the link up, so that the card has a carrier.
std::string in_world_with_live_card(const WorldBody &body);

// Runs a /bin/sh script; "" or its failure with its output.
std::string sh_ok(const std::string &script);
// The links for a test: veth pairs "peer0/eth0" (eth0 first, so it is the
// managed card), with DAD off so IPv6 addresses are usable at once.
std::string make_veth(const std::string &name, const std::string &peer);

} // namespace nt
