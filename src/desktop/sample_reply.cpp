/*
 * Reads a list of IPv4 addresses out of a JSON reply, keeping their order and any duplicates; a
 * reply of another shape gives an empty list.
 */
#include "desktop/sample_reply.hpp"

#include "common/ipv4_text.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace qv::desktop {

std::vector<asio::ip::address_v4> sampled_addresses(const nlohmann::json& reply) {
  std::vector<asio::ip::address_v4> addresses;
  if (!reply.is_object()) {
    return addresses;
  }
  const auto message = reply.find("message");
  // The type is tested first because get_ref throws when the value is not a string.
  if (message == reply.end() || !message->is_string()) {
    return addresses;
  }
  for (const auto part : split(message->get_ref<const std::string&>(), ',')) {
    if (const auto address = parse_ipv4_strict(trim_unicode_space(part))) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

}  // namespace qv::desktop
