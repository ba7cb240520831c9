// Feeds arbitrary pktmon text files to the decoder and the parser. The first two bytes pick the game port.
// Every address found is public and found once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include "client/pktmon_output.hpp"
#include "client/tunnelable.hpp"

using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string text = read_text_any_encoding(std::span<const unsigned char>(data + 2, size - 2));
  const auto addresses = parse_pktmon_output(text, std::span<const std::uint16_t>(&port, 1));
  const std::set<asio::ip::address_v4> unique(addresses.begin(), addresses.end());
  if (unique.size() != addresses.size())
    std::abort();
  for (const auto& address : addresses) {
    if (!is_tunnelable_ipv4(address))
      std::abort();
  }
  return 0;
}
