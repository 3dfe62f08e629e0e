// How the simulator's core hands commands to its parts (update, macros).
//
// The core owns the link, the prompt, echo, the D and s commands, typing mode,
// the control channel and the fault switches; each part lives in its own file
// and talks to the program under test only through SimIo.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sim_io.h"

namespace sim {

struct SimState {
    mutable std::mutex mutex;
    std::string version = "0.9.6";  // empty: firmware without the D command
    std::string clock = "192";
    std::string board;              // empty: no "Board: " part in the report
    int eots = 0;                   // ends of file read by update mode's receiver
    // Free-form switches that the parts read ("ymodem_g", "nak_block", ...);
    // set from the command line (--set key=value) or the control channel.
    std::map<std::string, std::string> settings;

    std::string get(const std::string& key, const std::string& fallback = "") const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = settings.find(key);
        return it == settings.end() ? fallback : it->second;
    }

    // Makes the adapter restart: the link goes away at once and comes back on
    // the same path after `seconds` (never when negative). Set by the core.
    std::function<void(double seconds)> restart;
};

// "U" CR at the prompt: update mode (ready line, YMODEM receiver, report,
// restart). Returns when the adapter is back at its prompt or restarting.
void handle_update(SimIo& io, SimState& state);

// A firmware package that the simulator installs as `version`: the maker's
// header, an image of `image_size` bytes and the trailer. Not real firmware:
// the simulator checks only the header and the length.
std::string stand_in_package(const std::string& version, uint32_t mhz, uint32_t image_size);

// A command line that begins with "M" (the CR already read). A define
// ("M!key") reads its text from `io` up to SUB itself.
void handle_macro_command(SimIo& io, SimState& state, const std::string& line);

}  // namespace sim
