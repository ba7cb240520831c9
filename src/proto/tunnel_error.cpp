/*
 * Renders a tunnel error as text by visiting its variant; the prefix names the alternative, and a
 * wrapped error supplies the rest.
 */
#include "proto/tunnel_error.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace qv::proto {
namespace {

// std::visit needs an overload for every alternative of Kind, so adding one there without a
// matching overload here stops compilation.
struct Render {
  std::string operator()(const TunnelError::Io& e) const {
    return fmt::format("I/O error: {}", qv::os_error_text(e.error));
  }
  std::string operator()(const TunnelError::Protocol& e) const {
    return fmt::format("Protocol error: {}", e.error.message());
  }
  std::string operator()(const TunnelError::Handshake& e) const {
    return fmt::format("Handshake error: {}", e.error.message());
  }
  std::string operator()(const TunnelError::HandshakeTimeout&) const {
    return "Handshake timed out waiting for relay response";
  }
};

}  // namespace

std::string TunnelError::message() const { return std::visit(Render{}, kind); }

}  // namespace qv::proto
