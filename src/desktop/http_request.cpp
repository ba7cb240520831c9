#include "desktop/http_request.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace qv::desktop {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Calls `visit(name, value)` for every header line after the request line, in order; stops when it
// returns false.
template <class Visit>
void for_each_header(std::string_view head, Visit visit) {
  // Starting at the first line feed skips the request line; a text without one has no headers.
  std::size_t start = head.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // The empty line ends the headers, so body bytes behind it are never taken for one.
    if (line.empty())
      return;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && !visit(line.substr(0, colon), trim_blanks(line.substr(colon + 1))))
      return;
    // After a last line without a line feed, end is npos and the loop stops.
    start = end;
  }
}

std::string_view request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

// For "GET /api/x?id=a%20b HTTP/1.1" the target is "/api/x?id=a%20b" and the result "id=a%20b",
// still encoded. A fragment after "#" is cut off.
std::string_view request_query(std::string_view head) {
  const std::string_view line = request_line(head);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos)
    return {};
  std::string_view target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos)
    return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%2" is kept as written, as is "%2G".
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign stays a plus.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // The decoded bytes become JSON text and file names: they must be valid UTF-8.
  return decode_utf8_lossy(out);
}

}  // namespace

HeadScan scan_head(std::string_view received, std::size_t max_head) {
  // The head ends at its first empty line. A line may end in a bare LF, which HTTP/1.1 lets a recipient
  // take as a line end (with any CR before it ignored), as tools that write their requests by hand do.
  for (std::size_t lf = received.find('\n'); lf != std::string_view::npos; lf = received.find('\n', lf + 1)) {
    std::size_t next = lf + 1;
    if (next < received.size() && received[next] == '\r')
      ++next;
    if (next < received.size() && received[next] == '\n') {
      if (next + 1 > max_head)
        break;
      return {HeadState::Complete, next + 1};
    }
  }
  if (received.size() >= max_head)
    return {HeadState::TooLarge, 0};
  return {HeadState::Incomplete, 0};
}

std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_header(head, [&](std::string_view header, std::string_view value) {
    if (!equals_ignoring_ascii_case(header, name))
      return true;
    found = value;
    return false;
  });
  return found;
}

bool is_same_origin(std::string_view head, std::uint16_t port) {
  const std::string hosts[] = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  const std::string origins[] = {"http://" + hosts[0], "http://" + hosts[1]};
  const bool is_post = request_line(head).starts_with("POST ");
  const auto matches_one = [](std::string_view value, const std::string(&allowed)[2]) {
    return equals_ignoring_ascii_case(value, allowed[0]) || equals_ignoring_ascii_case(value, allowed[1]);
  };
  bool same = true;
  for_each_header(head, [&](std::string_view name, std::string_view value) {
    if (equals_ignoring_ascii_case(name, "host"))
      same = matches_one(value, hosts);
    else if (is_post && equals_ignoring_ascii_case(name, "origin"))
      same = matches_one(value, origins);
    return same;
  });
  return same;
}

std::optional<std::uint64_t> announced_body_length(std::string_view head) {
  const auto value = header_value(head, "content-length");
  // Digits only, so a sign or inner blank gives none, and from_chars below can fail only by
  // overflow.
  if (!value || value->empty() ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  (void)end;
  // 99999999999999999999 does not fit 64 bits; the maximum makes refuse_head answer 413 instead of
  // treating the length as unknown.
  if (error == std::errc::result_out_of_range)
    return std::numeric_limits<std::uint64_t>::max();
  return length;
}

std::optional<std::string> query_param(std::string_view head, std::string_view key) {
  std::string_view query = request_query(head);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    // The name is compared undecoded. For key "id", "a=1&id=x%2Ey&id=z" gives "x.y", and a bare
    // "id" gives an empty text, which differs from an absent parameter.
    if (name == key)
      return percent_decode(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_id_param(std::string_view head) {
  auto id = query_param(head, "id");
  // The first occurrence decides even when empty: "id=&id=x" names no game.
  if (id && id->empty())
    return std::nullopt;
  return id;
}

// An absent parameter compares unequal to "false". The match is case-sensitive, so "False" turns
// the switch on.
bool query_disables(std::string_view head) { return query_param(head, "enabled") == "false"; }

}  // namespace qv::desktop
