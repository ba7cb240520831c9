/*
 * Picks the user's configuration folder from the environment, without checking that it exists.
 */
#include "platform/app_folders.hpp"

#include <cstdlib>

namespace qv::platform {

std::optional<std::filesystem::path> roaming_app_data_folder() {
  // Set but empty counts as unset and falls through to HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    return std::filesystem::path(config);
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

}  // namespace qv::platform
