#pragma once
// Reading one HTTP request head and the facts the server decides on: where the head ends, whether the
// request came from the interface's own origin, how large a body it announces, and the two query
// parameters of the API. Pure functions over the received bytes, so they are fuzzed and tested without
// sockets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

// Head limits. A browser's head is well under 2 KiB; 8 KiB leaves room for long cookies of other
// localhost pages without letting a peer make the server hold much.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 8192;

enum class HeadState : std::uint8_t {
  Incomplete,  // no empty line yet (CR LF CR LF, or with bare LFs) and room for more
  Complete,    // `length` bytes hold the head, its empty line included
  TooLarge,    // the limit was reached without the end of the head
};

struct HeadScan {
  HeadState state;
  std::size_t length = 0;
};

HeadScan scan_head(std::string_view received, std::size_t max_head = kMaxHeadBytes);

// The value of the first header named `name` (ASCII case-insensitive), without surrounding spaces and
// tabs, or none. The request line is not a header.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name);

// Every Host header names the listener, and a POST's every Origin header is the interface's own origin:
// a page of another site (CSRF) or a name that resolves to 127.0.0.1 (DNS rebinding) must not drive the
// elevated daemon. Absent headers pass, so tools such as curl keep working.
bool is_same_origin(std::string_view head, std::uint16_t port);

// The Content-Length a head announces, saturated; none when absent or not a decimal number.
std::optional<std::uint64_t> announced_body_length(std::string_view head);

// The query parameter `key` of the request target (exact key, first occurrence), percent-decoded with
// malformed escapes kept as written; none when absent.
std::optional<std::string> query_param(std::string_view head, std::string_view key);

// The game id of the accept, ignore and toggle routes; an empty id names no game.
std::optional<std::string> find_id_param(std::string_view head);

// The switch routes turn off only for enabled=false; any other value, or none, turns on.
bool query_disables(std::string_view head);

}  // namespace qv::desktop
