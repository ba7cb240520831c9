#pragma once

#include <vector>

#include <asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

namespace qv::desktop {

// The addresses of a SAMPLE_PORTS reply: its "message" (when a string) split at ",", each part trimmed of
// white space and read as a dotted IPv4 address; parts that are no address are skipped.
std::vector<asio::ip::address_v4> sampled_addresses(const nlohmann::json& reply);

}  // namespace qv::desktop
