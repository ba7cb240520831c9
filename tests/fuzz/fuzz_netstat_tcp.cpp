// A TCP table of any shape: public addresses only, each once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/tunnelable.hpp"
#include "common/utf8.hpp"
#include "desktop/netstat_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto peers = qv::desktop::parse_netstat_tcp_peers(text);
  for (const auto& peer : peers) {
    if (!qv::client::is_tunnelable_ipv4(peer))
      std::abort();
  }
  std::sort(peers.begin(), peers.end());
  if (std::adjacent_find(peers.begin(), peers.end()) != peers.end())
    std::abort();
  return 0;
}
