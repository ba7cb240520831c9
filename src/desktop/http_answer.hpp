#pragma once
// The answers the local server writes, byte for byte, each forbidding other pages to frame it. A text
// answer goes out in one write; an icon answer writes its head, then the stored icon bytes as they are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

struct HttpAnswer {
  std::string bytes;                         // the head, and for a text answer its body
  std::span<const std::uint8_t> after_head;  // written with a second write (icons); empty otherwise
};

inline constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";

HttpAnswer text_answer(std::string_view content_type, std::string_view body);
HttpAnswer icon_answer(std::string_view content_type, std::span<const std::uint8_t> icon);
HttpAnswer ok_answer();
HttpAnswer not_found_answer();
// The refusals share the not-found form: a status line, no body.
HttpAnswer forbidden_answer();
HttpAnswer request_timeout_answer();
HttpAnswer content_too_large_answer();
HttpAnswer header_fields_too_large_answer();

}  // namespace qv::desktop
