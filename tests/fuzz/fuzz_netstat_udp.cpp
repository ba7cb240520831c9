// A UDP table of any shape, for the pid in the first four bytes: lists without repeats and without
// 0.0.0.0 or loopback remotes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/netstat_parsers.hpp"

template <class T>
static bool has_repeats(std::vector<T> list) {
  std::sort(list.begin(), list.end());
  return std::adjacent_find(list.begin(), list.end()) != list.end();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4)
    return 0;
  std::uint32_t pid = 0;
  std::memcpy(&pid, data, 4);
  const auto text = qv::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  const auto found = qv::desktop::parse_netstat_udp(text, pid % 100000);
  if (has_repeats(found.addresses) || has_repeats(found.ports))
    std::abort();
  for (const auto& address : found.addresses) {
    if (address.is_unspecified() || address.to_bytes()[0] == 127)
      std::abort();
  }
  return 0;
}
