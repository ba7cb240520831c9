// Feeds arbitrary ping output to the round-trip reader: it never fails, and a time it finds is stored as at
// least 1 microsecond.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "daemon/ping_time.hpp"

using namespace qv::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto prefix = collect_numeric_prefix(text);
  if (prefix.size() > text.size() || prefix.find_first_not_of("0123456789,.") != std::string_view::npos)
    std::abort();
  if (const auto ms = parse_ping_time_ms(text); ms && round_trip_us(*ms) == 0)
    std::abort();
  return 0;
}
