// Route table output of any shape: a gateway and an interface that are real addresses other than 0.0.0.0,
// 255.255.255.255 and loopback, or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ipv4_text.hpp"
#include "common/utf8.hpp"
#include "desktop/probe_parsers.hpp"

namespace {

void check(const asio::ip::address_v4& address) {
  if (address.is_unspecified() || address == asio::ip::address_v4::broadcast() || address.to_bytes()[0] == 127)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto gateway = qv::desktop::parse_route_print_gateway(text)) {
    const auto address = qv::parse_ipv4_strict(*gateway);
    if (!address)
      std::abort();
    check(*address);
  }
  if (const auto interface = qv::desktop::parse_route_print_interface(text))
    check(*interface);
  return 0;
}
