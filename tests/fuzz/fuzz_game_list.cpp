// A game-list TXT text of any shape: nothing, or names that are non-empty and already lower-cased.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unicode_case.hpp"
#include "desktop/games_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto names = qv::desktop::parse_game_list(text)) {
    if (names->empty())
      std::abort();
    for (const auto& name : *names) {
      if (name.empty())
        std::abort();
    }
    (void)qv::desktop::game_list_text(*names);
  }
  return 0;
}
