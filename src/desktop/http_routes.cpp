#include "desktop/http_routes.hpp"

#include <array>
#include <utility>

namespace qv::desktop {
namespace {

// No prefix is the beginning of another, so the order of the tests never changes the match.
constexpr std::array<std::pair<std::string_view, Route>, 17> kRoutes{{
    {"GET / ", Route::Page},
    {"GET /index.html", Route::PageByName},
    {"GET /favicon.ico", Route::FaviconIco},
    {"GET /favicon.png", Route::FaviconPng},
    {"GET /assets/quorvantelis.png", Route::AssetPng},
    {"GET /manifest.json", Route::Manifest},
    {"GET /api/status", Route::Status},
    {"GET /api/games", Route::Games},
    {"POST /api/games/accept", Route::AcceptGame},
    {"POST /api/games/ignore", Route::IgnoreGame},
    {"POST /api/games/toggle", Route::ToggleGame},
    {"POST /api/detection", Route::Detection},
    {"GET /api/smart_bypass", Route::GetSmartBypass},
    {"POST /api/smart_bypass", Route::SetSmartBypass},
    {"POST /api/dns", Route::Dns},
    {"GET /api/daemon", Route::Daemon},
    // The page's utility stylesheet is served here, so the page needs no outside address.
    {"GET /assets/ui.css", Route::Stylesheet},
}};

}  // namespace

Route match_route(std::string_view request_text) {
  if (request_text.size() < 6)
    return Route::NotFound;
  for (const auto& [prefix, route] : kRoutes) {
    if (request_text.starts_with(prefix))
      return route;
  }
  return Route::NotFound;
}

}  // namespace qv::desktop
