#pragma once
// Cuts the bytes of one pipe connection into request lines: each ends at a line feed, which goes, with a
// carriage return just before it. A line longer than the limit is reported once and the rest of it is
// skipped as it arrives, so a client cannot make the daemon hold more than one limit's worth of a line.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::daemon {

inline constexpr std::size_t kMaxRequestLine = 64 * 1024;  // bytes, without the line ending

class RequestLineReader {
 public:
  enum class Outcome {
    NeedMore,  // every byte given so far is used up (at the end of the stream: the connection ends)
    Line,      // line() holds the next line
    TooLong,   // the next line passed the limit; its remaining bytes are skipped
  };

  // Takes bytes from the front of `input` up to the end of the next line and says what it found.
  Outcome feed(std::string_view& input);
  // At the end of the stream: a remainder without a line feed is still a line.
  Outcome finish();

  // The line found by the last call; valid until the next one.
  std::string_view line() const noexcept { return line_; }

 private:
  std::string line_;
  bool complete_ = false;  // line_ holds a finished line, dropped at the next call
  bool skipping_ = false;  // inside a line that passed the limit
};

}  // namespace qv::daemon
