#include "desktop/http_request.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/http_routes.hpp"

namespace qv::desktop {
namespace {

// The value ends at a space, "&", "#" or the end of the text, and is decoded only after the exact
// key "id" was found in the query. A missing and an empty id both give nullopt, so callers have a
// single case to handle.
TEST(HttpRequest, TakesTheIdFromTheTargetsQueryOnly) {
  struct Case {
    std::string head;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"POST /api/games/toggle?id=abc HTTP/1.1\r\n\r\n", "abc"},
      {"POST /api/games/toggle?id=abc&x=1 HTTP/1.1\r\n\r\n", "abc"},
      {"POST /api/games/toggle?x=1&id=abc HTTP/1.1\r\n\r\n", "abc"},
      {"POST /api/games/toggle?x=1 HTTP/1.1\r\n\r\n", std::nullopt},
      // The page encodes ids as URI components.
      {"POST /api/games/toggle?id=a%20b HTTP/1.1\r\n\r\n", "a b"},
      {"POST /api/games/toggle?id=%3Cb%3E HTTP/1.1\r\n\r\n", "<b>"},
      {"POST /api/games/toggle?id=100%25 HTTP/1.1\r\n\r\n", "100%"},
      {"POST /api/games/toggle?id=a+b HTTP/1.1\r\n\r\n", "a+b"},
      // Malformed escapes stay as written; a decoded byte that is not UTF-8 becomes U+FFFD.
      {"POST /api/games/toggle?id=50%zz%4 HTTP/1.1\r\n\r\n", "50%zz%4"},
      {"POST /api/games/toggle?id=%FF HTTP/1.1\r\n\r\n", "\xEF\xBF\xBD"},
      // An empty id names no game, and never the next word of the request line.
      {"POST /api/games/toggle?id= HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /api/games/toggle?id HTTP/1.1\r\n\r\n", std::nullopt},
      // Exact key: neither pid= nor a header carries the id.
      {"POST /api/games/toggle?pid=123 HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /api/games/toggle HTTP/1.1\r\nX-Note: id=cs2\r\n\r\n", std::nullopt},
      {"POST /api/games/toggle?id=cs2#frag HTTP/1.1\r\n\r\n", "cs2"},
      {"POST /api/games/toggle?id=cs2", "cs2"},
  };
  for (const Case& c : cases) {
    // Adds the request text to a failure message, since the rows share one check.
    SCOPED_TRACE(c.head);
    EXPECT_EQ(find_id_param(c.head), c.id);
  }
}

// Off needs the exact, case-sensitive value false under the exact key. Anything else, even 0 or no
// parameter at all, counts as on.
TEST(HttpRequest, SwitchesOffOnlyForEnabledFalseInTheQuery) {
  struct Case {
    std::string head;
    bool disables;
  };
  const Case cases[] = {
      {"POST /api/detection?enabled=false HTTP/1.1\r\n\r\n", true},
      {"POST /api/detection?x=1&enabled=false HTTP/1.1\r\n\r\n", true},
      {"POST /api/detection?enabled=true HTTP/1.1\r\n\r\n", false},
      {"POST /api/detection?enabled=0 HTTP/1.1\r\n\r\n", false},
      {"POST /api/detection?enabled=False HTTP/1.1\r\n\r\n", false},
      {"POST /api/detection?enabled=falsey HTTP/1.1\r\n\r\n", false},
      {"POST /api/detection HTTP/1.1\r\n\r\n", false},
      {"POST /api/detection HTTP/1.1\r\nX-Note: enabled=false\r\n\r\n", false},
      {"POST /api/detection?notenabled=false HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(query_disables(c.head), c.disables);
  }
}

TEST(HttpRequest, FindsTheEndOfTheHeadWithinTheLimit) {
  // No blank line yet and still under the limit: more input may complete the head.
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n", 64).state, HeadState::Incomplete);
  const HeadScan complete = scan_head("GET / HTTP/1.1\r\n\r\nbody", 64);
  EXPECT_EQ(complete.state, HeadState::Complete);
  // 14 characters for the request line and 4 for the two line ends; "body" is not counted.
  EXPECT_EQ(complete.length, 18u);
  // The limit is inclusive: a head of exactly 18 bytes passes, while a limit of 17 refuses it
  // although its end is present.
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n\r\n", 18).state, HeadState::Complete);
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n\r\n", 17).state, HeadState::TooLarge);
}

TEST(HttpRequest, ABareLineFeedEndsALine) {
  const struct {
    std::string_view received;
    std::size_t length;  // 0: not complete
  } cases[] = {
      {"GET / HTTP/1.1\n\nbody", 16},          {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26}, {"GET / HTTP/1.1\nHost: a\r\n\n", 25},
      {"GET / HTTP/1.1\nHost: a\n", 0},        {"GET / HTTP/1.1\nHost: a\r\r\n", 0},
  };
  for (const auto& c : cases) {
    const HeadScan scan = scan_head(c.received, 64);
    EXPECT_EQ(scan.state, c.length ? HeadState::Complete : HeadState::Incomplete) << c.received;
    EXPECT_EQ(scan.length, c.length) << c.received;
  }
  EXPECT_EQ(header_value("GET / HTTP/1.1\nHost: a\nOrigin: b\n\n", "Origin"), "b");
}

TEST(HttpRequest, ReadsHeadersByNameIgnoringCase) {
  // The last header carries "host: b" inside its value, which must not be taken for a Host header.
  // Content-Length has odd case and extra blanks to be trimmed.
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\ncontent-LENGTH:  12 \r\nX: host: b\r\n\r\n";
  EXPECT_EQ(header_value(head, "Host"), "a");
  EXPECT_EQ(announced_body_length(head), 12u);
  // A number followed by other characters is rejected as a whole and not read as 1.
  EXPECT_EQ(announced_body_length("POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"), std::nullopt);
  EXPECT_EQ(header_value("Host: a\r\n\r\n", "Host"), std::nullopt);  // a request line is no header
}

// A route matches when the text begins with its method and path, in exact case. The root page also
// needs the space after "/", so "GET /?v=5" and a bare "GET /" find nothing, while the favicon and
// manifest paths accept a query.
TEST(HttpRoutes, MatchesByPrefixOfMethodAndPath) {
  struct Case {
    std::string text;
    Route route;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", Route::Page},
      {"GET /index.html?x=1 HTTP/1.1", Route::PageByName},
      {"GET /?v=5 HTTP/1.1", Route::NotFound},
      {"get / HTTP/1.1", Route::NotFound},
      {"HEAD / HTTP/1.1", Route::NotFound},
      {"GET /favicon.ico?v=5 HTTP/1.1", Route::FaviconIco},
      {"GET /favicon.png?v=5 HTTP/1.1", Route::FaviconPng},
      {"GET /assets/quorvantelis.png HTTP/1.1", Route::AssetPng},
      {"GET /assets/ui.css HTTP/1.1", Route::Stylesheet},
      {"GET /manifest.json?v=5 HTTP/1.1", Route::Manifest},
      {"GET /api/status HTTP/1.1", Route::Status},
      {"GET /api/st", Route::NotFound},
      {"GET /api/games HTTP/1.1", Route::Games},
      {"POST /api/games/accept?id=a HTTP/1.1", Route::AcceptGame},
      {"POST /api/games/ignore?id=a HTTP/1.1", Route::IgnoreGame},
      {"POST /api/games/toggle?id=a HTTP/1.1", Route::ToggleGame},
      {"POST /api/detection?enabled=true HTTP/1.1", Route::Detection},
      {"GET /api/smart_bypass HTTP/1.1", Route::GetSmartBypass},
      {"POST /api/smart_bypass?enabled=false HTTP/1.1", Route::SetSmartBypass},
      {"POST /api/dns?enabled=true HTTP/1.1", Route::Dns},
      {"GET /api/daemon HTTP/1.1", Route::Daemon},
      {"GET /", Route::NotFound},
      {"GET", Route::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(match_route(c.text), c.route);
  }
}

}  // namespace
}  // namespace qv::desktop
