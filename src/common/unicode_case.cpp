#include "common/unicode_case.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "common/unicode_case_table.hpp"

namespace qv {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text`, or nothing.
std::optional<Decoded> decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    return Decoded{lead, 1};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code, length};
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void append_mapped(std::string& out, char32_t code, std::span<const detail::CaseMapping> table) {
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
    } else if (const auto decoded = decode_one(text.substr(i))) {
      append_mapped(out, decoded->code, table);
      i += decoded->length;
    } else {
      out.push_back(c);
      ++i;
    }
    ++mapped;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, detail::kLowerMappings, true, text.size()); }

std::string unicode_upper(std::string_view text) { return map_case(text, detail::kUpperMappings, false, text.size()); }

std::string unicode_upper_first(std::string_view text) { return map_case(text, detail::kUpperMappings, false, 1); }

}  // namespace qv
