#pragma once
// The route table of the local server: the first row whose prefix the request text begins with
// (method, one space, path; byte-exact) decides the answer, so query strings, the protocol version and
// the headers play no part in it.

#include <cstdint>
#include <string_view>

namespace qv::desktop {

enum class Route : std::uint8_t {
  Page,
  PageByName,
  FaviconIco,
  FaviconPng,
  AssetPng,
  Manifest,
  Status,
  Games,
  AcceptGame,
  IgnoreGame,
  ToggleGame,
  Detection,
  GetSmartBypass,
  SetSmartBypass,
  Dns,
  Daemon,
  Stylesheet,
  NotFound,
};

Route match_route(std::string_view request_text);

}  // namespace qv::desktop
