// Values fixed for the whole run.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velkor {

// The version is text, so comparing it as a string would go character by character and put "1.9"
// after "1.20".
inline constexpr std::string_view APP_VERSION = "1.20";
inline constexpr std::string_view COPYRIGHT = "Copyright (c) 2026 the Velkor-Console developers";

#if defined(_WIN32)
inline constexpr bool WINDOWS = true;
inline constexpr bool MACOS = false;
#elif defined(__APPLE__)
inline constexpr bool WINDOWS = false;
inline constexpr bool MACOS = true;
#else
// Any system that is neither Windows nor macOS lands here, so both flags false does not by itself
// mean Linux.
inline constexpr bool WINDOWS = false;
inline constexpr bool MACOS = false;
#endif

inline constexpr int USB_VID = 0x2E8A;
inline constexpr int USB_PID = 0x000A;
// The array size is written out: an extra entry does not compile, while a missing one leaves an
// empty string at the end.
inline constexpr std::array<std::string_view, 6> PICO_OUIS = {"28CDC1", "2CCF67", "D83ADD",
                                                              "E45F01", "B827EB", "DCA632"};
inline constexpr std::string_view ADAPTER_NAME = "Velkor Adapter";
// Reuses ADAPTER_NAME, so changing that name changes the first entry here too.
inline constexpr std::array<std::string_view, 2> ADAPTER_NAMES = {ADAPTER_NAME, "Ostrel Adapter"};
inline constexpr std::array<std::string_view, 2> GREETING_NAMES = {"Velkor", "Ostrel"};

inline constexpr std::string_view NO_PORTS =
    "No connections found.  Plug in the adapter's USB cable, or pair it with\n"
    "this computer over Bluetooth (see the manual's pairing chapters).";

}  // namespace velkor
