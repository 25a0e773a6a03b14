// A private world for one kavrin-mixer integration test, built inside the
// test's mount namespace: the stand-in for the kernel's sound devices bound
// over /dev/mixer, /dev/dsp and /dev/snd/controlC*, a settings directory of
// its own, and on request a real PulseAudio server on a private socket with
// a logging pactl in front of the real one.
#pragma once

#include "testsupport.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mx {

class World {
  public:
    World() = default;
    World(const World &) = delete;
    World &operator=(const World &) = delete;
    ~World();

    // Mounts the stand-in seeded with SEED (KEY=VALUE, see mixer_standin.cpp)
    // and binds its devices over /dev. "" or what failed.
    std::string setup(const std::vector<std::string> &seed = {});
    // Starts PulseAudio with the null sinks "speakers" and "hdmi.stereo" and
    // the null source "mic"; waits until it answers.
    std::string start_pulse();
    // The next pactl run whose first argument is SUBCOMMAND stops the
    // server before it goes on: the server goes away in the middle of an
    // operation.
    void stop_pulse_at(const std::string &subcommand) const;
    // pactl runs with SUBCOMMAND print TEXT instead of asking the server.
    void fake_output(const std::string &subcommand, const std::string &text) const;

    // Runs kavrin-mixer; KERNEL sets KAVRIN_MIXER_KERNEL.
    ts::RunResult mixer(const std::vector<std::string> &args, bool kernel = false) const;
    // The real pactl against the world's server.
    std::string pactl(const std::string &args) const;
    // A run-time control line for the stand-in.
    bool ctl(const std::string &line) const;
    // The stand-in's request log and the bytes written to the audio device.
    std::string log() const;
    std::string tone() const;
    // The pactl command lines run so far ("LC_ALL=C " kept when set), and
    // forgetting them.
    std::string pactl_log() const;
    void clear_logs() const;

    std::string conf_file() const { return dir_.file("config/kavrin/sound.conf"); }
    std::string dir() const { return dir_.path(); }
    std::vector<std::string> env(bool kernel) const;

  private:
    ts::TempDir dir_;
    pid_t standin_ = -1;
    pid_t pulse_ = -1;
    std::vector<std::string> binds_;
    bool dev_mounted_ = false;
};

// Runs BODY inside a fresh mount namespace against a world seeded with SEED,
// with a running PulseAudio server too when PULSE. "" or what went wrong:
// in building the world, or what BODY noted in its errors.
std::string in_world(const std::vector<std::string> &seed, bool pulse,
                     const std::function<void(World &, ts::Errors &)> &body);

// The long name the stand-in gives card 0 unless the seed names another.
inline const std::string card0 = "Kavrin Test Card at 0xf0000000 irq 17";

// The words of a command line, each in brackets, for messages.
std::string join(const std::vector<std::string> &words);
// What the mixer prints on standard error when it fails for TEXT.
std::string fail_line(const char *text);

} // namespace mx
