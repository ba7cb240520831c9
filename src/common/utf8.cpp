/*
 * Decodes, checks and writes UTF-8. Reading rests on one scanner that judges the sequence at the
 * front of a view and returns its length, positive when well-formed and negative when not. The two
 * whole-string functions drop that many bytes and scan again, so their loops advance by at least
 * one byte per round. append_utf8 goes the other way and does not check its argument.
 */
#include "common/utf8.hpp"

#include <cstddef>

namespace qv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `s`, or, when it is ill-formed, the
// negated length of its maximal subpart (at least 1): the longest prefix that could still
// begin a valid sequence.
std::ptrdiff_t scan_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a size check, so callers test for an empty view first.
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;

  std::size_t length = 0;
  // Bounds for the second byte alone: a few lead bytes narrow them, while later bytes may be
  // anything from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;  // overlong
    if (lead == 0xED)
      high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;  // overlong
    if (lead == 0xF4)
      high = 0x8F;  // beyond U+10FFFF
  } else {
    // Continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5 upwards
    // begin no sequence, so one byte is given up.
    return -1;
  }

  // The failing byte is not counted, so it gets scanned again as a possible start. E2 82 41 fails
  // at i = 2 and returns -2, which keeps the 41 as a letter; E0 80 fails at i = 1 and returns -1.
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size())
      return -static_cast<std::ptrdiff_t>(i);
    const unsigned char c = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (c < lo || c > hi)
      return -static_cast<std::ptrdiff_t>(i);
  }
  return static_cast<std::ptrdiff_t>(length);
}

}  // namespace

std::optional<CodePoint> decode_code_point(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const std::ptrdiff_t length = scan_sequence(text);
  if (length <= 0) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Indexed by sequence length, the mask strips the length marker from the lead byte; entry 0 only
  // pads. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = byte(0) & kLeadBits[length];
  for (std::ptrdiff_t i = 1; i < length; ++i) {
    code = (code << 6) | (byte(static_cast<std::size_t>(i)) & 0x3F);
  }
  return CodePoint{code, static_cast<std::size_t>(length)};
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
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

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess, not a limit: one bad byte grows into the three bytes of the replacement.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::ptrdiff_t n = scan_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = scan_sequence(bytes);
    if (n < 0)
      return false;
    // The scanner does not return 0, so n is at least 1 here and the loop ends.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qv
