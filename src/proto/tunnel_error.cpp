#include "proto/tunnel_error.hpp"

#include <fmt/format.h>

namespace qv::proto {
namespace {

// An operating-system error reads as its system text followed by " (os error <code>)".
std::string io_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", error.message(), error.value());
  }
  return error.message();
}

struct Render {
  std::string operator()(const TunnelError::Io& e) const { return "I/O error: " + io_text(e.error); }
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
