/*
 * Maps UTF-8 text one code point at a time: ASCII by arithmetic, others through a table lookup,
 * malformed bytes by plain copying. The public functions share one loop and differ in table,
 * direction and limit; `lower` steers only the ASCII branch, so it must agree with the table
 * passed.
 */
#include "common/unicode_case.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "common/unicode_case_table.hpp"
#include "common/utf8.hpp"

namespace qv {
namespace {

void append_mapped(std::string& out, char32_t code, std::span<const detail::CaseMapping> table) {
  // The binary search needs rows sorted by code; a code point without a row is its own mapping.
  const auto row = std::lower_bound(table.begin(), table.end(), code,
                                    [](const detail::CaseMapping& m, char32_t c) { return m.code < c; });
  if (row == table.end() || row->code != code) {
    append_utf8(out, code);
    return;
  }
  for (std::uint8_t i = 0; i < row->length; ++i) {
    append_utf8(out, row->mapped[i]);
  }
}

// Maps the code points of `text` from `begin` on; `limit` code points at most.
std::string map_case(std::string_view text, std::span<const detail::CaseMapping> table, bool lower, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t mapped = 0;
  std::size_t i = 0;
  while (i < text.size() && mapped < limit) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      // ASCII needs no table, and process names are nearly always ASCII.
      out.push_back(lower ? (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c)
                          : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c));
      ++i;
    } else if (const auto decoded = decode_code_point(text.substr(i))) {
      append_mapped(out, decoded->code, table);
      i += decoded->length;
    } else {
      // One bad byte is copied and decoding resumes at the next.
      out.push_back(c);
      ++i;
    }
    ++mapped;
  }
  // Adds something only when `limit` ended the loop.
  out.append(text.substr(i));
  return out;
}

}  // namespace

// Each code point takes at least one byte, so this limit never cuts the text short.
std::string unicode_lower(std::string_view text) { return map_case(text, detail::kLowerMappings, true, text.size()); }

std::string unicode_upper(std::string_view text) { return map_case(text, detail::kUpperMappings, false, text.size()); }

std::string unicode_upper_first(std::string_view text) { return map_case(text, detail::kUpperMappings, false, 1); }

}  // namespace qv
