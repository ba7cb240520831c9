// A SAMPLE_PORTS reply of any shape: the addresses its message lists, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/sample_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As a whole reply, and as the message of one.
  const auto reply = nlohmann::json::parse(text, nullptr, false);
  (void)qv::desktop::sampled_addresses(reply);
  (void)qv::desktop::sampled_addresses(nlohmann::json{{"message", std::string(text)}});
  return 0;
}
