/*
 * Trims and splits UTF-8 text at Unicode white space and turns UTF-16LE bytes into UTF-8. Trimming
 * and splitting both rest on space_at_front, which decodes just enough of the first character to
 * recognise a space and reports its byte length, so callers can step over it whole. The pieces are
 * views into the caller's text, while the decoder builds a new string.
 */
#include "common/unicode_text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace qv {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The White_Space character that `text` starts (or, from the back, ends) with: its length in bytes, or 0.
// Every White_Space character is one, two or three bytes long.
std::size_t space_at_front(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) {
    return 0;
  }
  if (byte(0) < 0x80) {
    return is_white_space(byte(0)) ? 1 : 0;
  }
  if (text.size() >= 2 && byte(0) == 0xC2) {
    return is_white_space(0x80 | (byte(1) & 0x3F)) ? 2 : 0;
  }
  if (text.size() >= 3 && (byte(0) & 0xF0) == 0xE0) {
    // E2 80 89 gives 0x2000 | 0 | 0x09 = 0x2009, a space.
    const char32_t c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

std::size_t space_at_back(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    // The space must fill the whole tail: " a" reports 1 at length 2 and is no match.
    if (space_at_front(tail) == length) {
      return length;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) {
    text.remove_prefix(n);
  }
  while (const std::size_t n = space_at_back(text)) {
    text.remove_suffix(n);
  }
  return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t n = space_at_front(text.substr(pos))) {
      if (pos > start) {
        pieces.push_back(text.substr(start, pos - start));
      }
      pos += n;
      start = pos;
    } else {
      // Stepping by bytes is enough: a continuation byte (80 to BF) is never taken for the start
      // of a space.
      ++pos;
    }
  }
  if (pos > start) {
    pieces.push_back(text.substr(start, pos - start));
  }
  return pieces;
}

std::string decode_utf16le_lossy(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // An odd last byte is ignored.
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(i + 1)) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // An unpaired surrogate becomes one U+FFFD, and the next unit is read on its own.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace qv
