// Ping output of any shape: a figure or 0, never a crash; the same text always gives the same figure.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/probe_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto ms = qv::desktop::parse_ping_ms(text);
  if (qv::desktop::parse_ping_ms(text) != ms)
    std::abort();
  const auto prefix = qv::desktop::numeric_prefix(text);
  if (prefix.size() > text.size() || prefix.find_first_not_of("0123456789.") != std::string_view::npos)
    std::abort();
  return 0;
}
