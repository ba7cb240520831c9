/*
 * Extracts the endpoint list and the key from a relay record. Both readers follow the same path:
 * find the item by its prefix, drop repeats of that prefix, then strip surrounding space and
 * quotes. The key text then goes through decode_key_pairs, which can also be called directly with
 * the lenient mode.
 */
#include "client/relay_record.hpp"

#include "common/text.hpp"
#include "common/txt_items.hpp"
#include "common/unicode_text.hpp"

namespace qv::client {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// "a3" gives 10 << 4 | 3 = 163 and "+7" gives 7. A plus sign counts only in first place: "++"
// gives nothing, because the second character must be a digit.
std::optional<std::uint8_t> pair_value(char first, char second) {
  const auto low = hex_digit(second);
  if (first == '+') {
    return low;
  }
  const auto high = hex_digit(first);
  if (!high || !low) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(*high << 4 | *low);
}

}  // namespace

std::optional<std::vector<std::string>> relay_node_parts(std::string_view record) {
  const auto item = find_item(record, "nodes=");
  if (!item) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const std::string_view part : split(without_leading_repeats(*item, "nodes="), ',')) {
    const std::string_view endpoint = without_quotes(trim_unicode_space(part));
    // Empty parts, as from a doubled or trailing comma, are skipped. A nodes item with nothing
    // else in it therefore gives an empty list, which differs from the nullopt of a missing item.
    if (!endpoint.empty()) {
      parts.emplace_back(endpoint);
    }
  }
  return parts;
}

std::optional<proto::Key> relay_key_from_record(std::string_view record) {
  const auto item = find_item(record, "key=");
  if (!item) {
    return std::nullopt;
  }
  return decode_key_pairs(without_quotes(trim_unicode_space(without_leading_repeats(*item, "key="))), KeyPairs::Strict);
}

std::optional<proto::Key> decode_key_pairs(std::string_view text, KeyPairs mode) {
  proto::Key key{};
  // Checked before the loop, since it keeps the index 2 * i + 1 within the text.
  if (text.size() != 2 * key.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto value = pair_value(text[2 * i], text[2 * i + 1]);
    if (!value && mode == KeyPairs::Strict) {
      return std::nullopt;
    }
    key[i] = value.value_or(0);
  }
  return key;
}

}  // namespace qv::client
