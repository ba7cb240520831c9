#pragma once
// Claiming the interface's port, which doubles as the guard against a second instance: while the
// address stays in use through every attempt, another instance runs.

#include <chrono>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace qv::desktop {

struct PortClaimLimits {
  int attempts = 5;
  // After every attempt that finds the address in use, the last one too.
  std::chrono::milliseconds pause{300};
};

// The bound listener; none when the address stayed in use; the error of any other bind failure, at once.
asio::awaitable<Result<std::optional<asio::ip::tcp::acceptor>, std::error_code>> claim_interface_port(
    asio::ip::tcp::endpoint address, PortClaimLimits limits = {});

}  // namespace qv::desktop
