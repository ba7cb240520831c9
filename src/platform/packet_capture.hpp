#pragma once
// What the game-address sampler needs from the system: whether Windows' packet monitor (pktmon) exists
// here, and a fresh private folder for one capture's working files.

#include <filesystem>
#include <optional>

namespace qv::platform {

// Windows has pktmon; Linux has no equivalent, so the sampler finds nothing there.
bool packet_monitor_available();

// A new folder with a random name that only administrators and the system can open (Windows: under
// C:\Windows\Temp when it exists, else the temporary folder; Linux: mode 0700 in the temporary folder).
// An existing path is never reused. None when it cannot be made.
std::optional<std::filesystem::path> create_private_capture_folder();

}  // namespace qv::platform
