#include "desktop/asset_answers.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "desktop/http_server_fixture.hpp"
#include "desktop/http_test_client.hpp"
#include "desktop/web_assets.hpp"

namespace qv::desktop {
namespace {

using test::http_exchange;
using web_assets::as_text;

HttpHandler assets_only() {
  return [](std::string text) -> asio::awaitable<HttpAnswer> {
    // A request that matches no asset gives an empty optional, which becomes the 404 answer.
    co_return asset_answer(match_route(text)).value_or(not_found_answer());
  };
}

std::string text_bytes(std::string_view type, std::span<const std::uint8_t> body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(test::kNoFraming) +
         "Connection: close\r\n\r\n" + std::string(as_text(body));
}

std::string icon_bytes(std::string_view type, std::span<const std::uint8_t> body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: public, max-age=86400\r\n" + std::string(test::kNoFraming) + "Connection: close\r\n\r\n" +
         std::string(as_text(body));
}

TEST(AssetAnswers, ServesEachAssetByteForByte) {
  test::HttpServerFixture server(assets_only());
  const std::string not_found = test::empty_answer_bytes("404 Not Found");
  const std::string page = text_bytes("text/html; charset=utf-8", web_assets::page());
  const std::string png = icon_bytes("image/png", web_assets::png_icon());
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", page},
      {"GET /index.html?x=1 HTTP/1.1\r\n\r\n", page},
      {"GET /?v=5 HTTP/1.1\r\n\r\n", not_found},
      {"get / HTTP/1.1\r\n\r\n", not_found},
      {"GET /favicon.ico?v=5 HTTP/1.1\r\n\r\n", icon_bytes("image/x-icon", web_assets::icon_file())},
      {"GET /favicon.png?v=5 HTTP/1.1\r\n\r\n", png},
      {"GET /assets/quorvantelis.png HTTP/1.1\r\n\r\n", png},
      {"GET /manifest.json?v=5 HTTP/1.1\r\n\r\n",
       text_bytes("application/manifest+json; charset=utf-8", web_assets::manifest())},
      {"GET /assets/ui.css HTTP/1.1\r\n\r\n", text_bytes("text/css; charset=utf-8", web_assets::stylesheet())},
      {"GET /", not_found},  // five bytes, then the peer stops sending
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = http_exchange(server.port(), c.request);
    EXPECT_EQ(answer.size(), c.answer.size());
    EXPECT_TRUE(answer == c.answer);
  }
}

TEST(AssetAnswers, AssetsHaveTheirDesignedForm) {
  EXPECT_EQ(web_assets::manifest().size(), 427u);
  const auto ico = web_assets::icon_file();
  // A 6-byte header and seven 16-byte entries take 118 bytes. The file must be longer than that
  // before the loop may read the entries.
  ASSERT_GT(ico.size(), 6u + 7 * 16);
  EXPECT_EQ(ico[4] | ico[5] << 8, 7);  // seven images
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    const std::uint8_t* entry = ico.data() + 6 + 16 * i;
    // One byte cannot hold 256, so the format stores that width as 0.
    EXPECT_EQ(entry[0] == 0 ? 256 : entry[0], sizes[i]);
    EXPECT_EQ(entry[6] | entry[7] << 8, 32);  // bits per pixel
    // Little-endian. The top byte is cast first because shifting an int by 24 could reach its sign
    // bit.
    const std::uint32_t length = entry[8] | entry[9] << 8 | entry[10] << 16 | std::uint32_t(entry[11]) << 24;
    const std::uint32_t offset = entry[12] | entry[13] << 8 | entry[14] << 16 | std::uint32_t(entry[15]) << 24;
    // Stops the test before the comparison below could read past the end of the file.
    ASSERT_LE(offset + length, ico.size());
    EXPECT_EQ(std::memcmp(ico.data() + offset, "\x89PNG", 4), 0);
    if (sizes[i] == 256) {
      ASSERT_EQ(length, web_assets::png_icon().size());
      EXPECT_EQ(std::memcmp(ico.data() + offset, web_assets::png_icon().data(), length), 0);
    }
  }
  // The stylesheet tag carries the hash of the stylesheet as built in.
  const std::string_view page = as_text(web_assets::page());
  EXPECT_NE(page.find(R"(href="/assets/ui.css" integrity="sha384-)"), std::string_view::npos);
  // The placeholder must have been replaced by the real hash when the page was built.
  EXPECT_EQ(page.find("@UI_CSS_INTEGRITY@"), std::string_view::npos);
  // The page must name no absolute web address, so what it loads comes from this server.
  EXPECT_EQ(page.find("http://"), std::string_view::npos);
  EXPECT_EQ(page.find("https://"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::desktop
