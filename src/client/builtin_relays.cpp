#include "client/builtin_relays.hpp"

#include "common/endpoint_text.hpp"

namespace qv::client {
namespace {

constexpr std::size_t kLabelLength = 20;
constexpr std::size_t kRouteMarkLength = 3;  // "(A)"

}  // namespace

asio::ip::udp::endpoint BuiltinRelay::endpoint() const { return {asio::ip::address_v4(address), port}; }

std::string BuiltinRelay::host() const { return asio::ip::address_v4(address).to_string(); }

std::string BuiltinRelay::label() const {
  std::string text = endpoint_text(endpoint());
  if (text.size() < kLabelLength - kRouteMarkLength)
    text.resize(kLabelLength - kRouteMarkLength, ' ');
  return text + '(' + route + ')';
}

}  // namespace qv::client
