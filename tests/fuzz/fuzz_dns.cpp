// Feeds arbitrary datagrams to the DNS query and answer readers and to prefer_a_record. The first four
// bytes pick the address prefer_a_record moves; the rest is the message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "smartdns/dns_proto.hpp"

using namespace qv::smartdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4)
    return 0;
  const asio::ip::address_v4 address({data[0], data[1], data[2], data[3]});
  std::vector<std::uint8_t> message(data + 4, data + size);

  if (auto query = parse_query(message); query.has_value() && query->question_end > message.size())
    std::abort();
  if (!message.empty()) {
    if (auto name = read_qname(message, message[0] % message.size()); name.has_value() && name->end > message.size()) {
      std::abort();
    }
  }
  auto before = parse_answers(message);

  std::vector<std::uint8_t> edited = message;
  const bool changed = prefer_a_record(edited, address);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < message.size(); ++i)
    differing += message[i] != edited[i];
  if (!changed && differing != 0)
    std::abort();
  if (changed && differing > 8)
    std::abort();  // only two four-byte addresses trade places
  if (changed && before.has_value()) {
    // A name may point into the exchanged bytes, so the edited message need not read as before.
    auto after = parse_answers(edited);
    if (!after.has_value())
      return 0;
    auto old_addresses = answer_ipv4_addresses(*before);
    auto new_addresses = answer_ipv4_addresses(*after);
    if (new_addresses.empty() || new_addresses.front() != address)
      std::abort();
    std::sort(old_addresses.begin(), old_addresses.end());
    std::sort(new_addresses.begin(), new_addresses.end());
    if (old_addresses != new_addresses)
      std::abort();
  }
  return 0;
}
