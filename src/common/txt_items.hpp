#pragma once
// The items of the system's published TXT records ("nodes=...;key=...", "games=...;..."): ";"-separated,
// not trimmed, the first item beginning with its prefix counting.

#include <optional>
#include <string_view>

namespace qv {

// The first item that begins with exactly `prefix` (at its first character, same letter case).
std::optional<std::string_view> find_item(std::string_view record, std::string_view prefix);

// `item` with every leading repetition of `prefix` removed ("games=games=a" gives "a").
std::string_view without_leading_repeats(std::string_view item, std::string_view prefix);

// `text` without its leading and trailing double-quote characters.
std::string_view without_quotes(std::string_view text);

}  // namespace qv
