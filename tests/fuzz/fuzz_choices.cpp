// games.json of any shape: the defaults' error or a record that the writer writes back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/choices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qv::desktop::parse_choices(text);
  if (!parsed)
    return 0;
  const auto again = qv::desktop::parse_choices(qv::desktop::write_choices(*parsed));
  if (!again || !(*again == *parsed))
    std::abort();
  return 0;
}
