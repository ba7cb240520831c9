// Tracert output of any shape: 0 or a mean of hop times, which lies between 1 and 999.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/probe_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto ms = qv::desktop::parse_tracert_ms(text);
  if (ms > 999)
    std::abort();
  return 0;
}
