/*
 * Assembles lines from chunks of any size. The caller repeats feed while input remains, since one
 * call stops at the first finished or overlong line, then calls finish once at the end of the
 * stream. The two flags carry the position within a line from call to call.
 */
#include "daemon/request_line_reader.hpp"

namespace qv::daemon {

RequestLineReader::Outcome RequestLineReader::feed(std::string_view& input) {
  if (complete_) {
    line_.clear();  // keeps its capacity for the next line
    complete_ = false;
  }
  while (!input.empty()) {
    const std::size_t feed_at = input.find('\n');
    const bool ends = feed_at != std::string_view::npos;
    const std::size_t take = ends ? feed_at : input.size();
    // Discards up to and including the line feed; without one, skipping goes on into the next
    // chunk.
    if (skipping_) {
      input.remove_prefix(ends ? take + 1 : take);
      skipping_ = !ends;
      continue;
    }
    // One byte over the limit may still be the carriage return of a line that fits.
    if (line_.size() + take > kMaxRequestLine + 1) {
      line_.clear();
      input.remove_prefix(ends ? take + 1 : take);
      skipping_ = !ends;
      return Outcome::TooLong;
    }
    line_.append(input.substr(0, take));
    if (!ends) {
      input.remove_prefix(take);
      return Outcome::NeedMore;
    }
    input.remove_prefix(take + 1);
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
    }
    // Catches the spare byte when it was no carriage return: 65537 bytes ending in one shrink to
    // 65536 and pass, otherwise they are refused.
    if (line_.size() > kMaxRequestLine) {
      line_.clear();
      return Outcome::TooLong;
    }
    complete_ = true;
    return Outcome::Line;
  }
  return Outcome::NeedMore;
}

RequestLineReader::Outcome RequestLineReader::finish() {
  // A line already handed out, or the tail of one already reported as too long, must not be
  // reported again.
  if (complete_ || skipping_ || line_.empty()) {
    line_.clear();
    complete_ = false;
    return Outcome::NeedMore;
  }
  complete_ = true;
  if (line_.size() > kMaxRequestLine) {
    line_.clear();
    return Outcome::TooLong;
  }
  return Outcome::Line;
}

}  // namespace qv::daemon
