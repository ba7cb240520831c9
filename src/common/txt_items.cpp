/*
 * Picks one item from a record and peels prefixes or quotes off text, by narrowing views into the
 * caller's bytes.
 */
#include "common/txt_items.hpp"

#include "common/text.hpp"

namespace qv {

std::optional<std::string_view> find_item(std::string_view record, std::string_view prefix) {
  for (const std::string_view item : split(record, ';')) {
    if (item.starts_with(prefix)) {
      return item;
    }
  }
  return std::nullopt;
}

std::string_view without_leading_repeats(std::string_view item, std::string_view prefix) {
  // `prefix` must not be empty, or this loop never ends.
  while (item.starts_with(prefix)) {
    item.remove_prefix(prefix.size());
  }
  return item;
}

std::string_view without_quotes(std::string_view text) {
  while (text.starts_with('"')) {
    text.remove_prefix(1);
  }
  while (text.ends_with('"')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace qv
