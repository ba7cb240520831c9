#include "desktop/http_answer.hpp"

#include <fmt/format.h>

namespace qv::desktop {
namespace {

// Every answer forbids showing it inside another page's frame: a framed interface would carry clicks that
// the player means for another site, with the interface's own accepted origin, to the daemon.
constexpr std::string_view kNoFraming =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";

HttpAnswer empty_answer(std::string_view status) {
  return {fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", status, kNoFraming), {}};
}

}  // namespace

HttpAnswer text_answer(std::string_view content_type, std::string_view body) {
  HttpAnswer answer{fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                content_type, body.size(), kNoFraming),
                    {}};
  answer.bytes.append(body);
  return answer;
}

HttpAnswer icon_answer(std::string_view content_type, std::span<const std::uint8_t> icon) {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: public, "
                      "max-age=86400\r\n{}Connection: close\r\n\r\n",
                      content_type, icon.size(), kNoFraming),
          icon};
}

HttpAnswer ok_answer() {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}Connection: close\r\n\r\nok", kNoFraming), {}};
}

HttpAnswer not_found_answer() { return empty_answer("404 Not Found"); }
HttpAnswer forbidden_answer() { return empty_answer("403 Forbidden"); }
HttpAnswer request_timeout_answer() { return empty_answer("408 Request Timeout"); }
HttpAnswer content_too_large_answer() { return empty_answer("413 Content Too Large"); }
HttpAnswer header_fields_too_large_answer() { return empty_answer("431 Request Header Fields Too Large"); }

}  // namespace qv::desktop
