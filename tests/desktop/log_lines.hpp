#pragma once

#include <string>
#include <vector>

#include "testing/log_capture.hpp"

namespace qv::test {

// The captured lines from the level on: the time stamp, which differs from run to run, cut off.
inline std::vector<std::string> log_messages(const qv::tools::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    const auto space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

}  // namespace qv::test
