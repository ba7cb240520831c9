/*
 * Reports packet monitoring as unavailable, yet can still create a private folder for captures.
 */
#include "platform/packet_capture.hpp"

#include <stdlib.h>

#include <string>

namespace qv::platform {

bool packet_monitor_available() { return false; }

std::optional<std::filesystem::path> create_private_capture_folder() {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "qv-pktmon-XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern`, so afterwards the string holds the real
  // path.
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {  // mode 0700, never an existing path
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

}  // namespace qv::platform
