#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/child_process.hpp"

namespace zinth::test {

// A private PulseAudio daemon with a null sink whose monitor is the default source, so that a
// client recording from the default input hears what is played into the sink. While it exists,
// HOME, XDG_RUNTIME_DIR and PULSE_SERVER point this process and the children it starts at the
// daemon (libpulse would otherwise write into the real home). Throws when the daemon does not
// come up.
class PulseServer {
public:
    explicit PulseServer(const std::filesystem::path& dir);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Plays a sound file into the null sink in the background.
    void play(const std::filesystem::path& file);
    // True while the null sink is playing: a recording started now hears it at once.
    bool sink_running() const;
    // Ends the daemon (and with it every client's connection).
    void kill();
    // Starts the daemon again on the same socket after `kill`, as a session does when its sound
    // server restarts; nothing plays until `play` is called again.
    void restart();

    static constexpr const char* MONITOR_NAME = "Monitor of Null Output";

private:
    void start();

    std::filesystem::path dir_;
    std::string server_;
    std::optional<std::string> old_home_, old_runtime_, old_server_;
    std::optional<child::Child> daemon_;
    std::optional<child::Child> player_;
};

// Writes a WAV file of short low clicks at `bpm` beats per minute.
void write_click_track(const std::filesystem::path& file, double bpm, double seconds);

}  // namespace zinth::test
