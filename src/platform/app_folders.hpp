#pragma once

#include <filesystem>
#include <optional>

namespace qv::platform {

// The user's roaming application-data folder: APPDATA on Windows; on Linux XDG_CONFIG_HOME, else
// $HOME/.config. Nothing when the variable it comes from is not set.
std::optional<std::filesystem::path> roaming_app_data_folder();

}  // namespace qv::platform
