#pragma once
// Establishing and renewing the session with both relays: one init to both, their authenticated replies,
// a round trip per route, the relay clock calibration, the egress choice and the installation of the
// egress relay's session key with a fresh start of every per-session record.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client/handshake_reply.hpp"
#include "client/multipath_client.hpp"
#include "common/async/task.hpp"
#include "common/result.hpp"
#include "proto/secret_key.hpp"
#include "proto/tunnel_error.hpp"

namespace qv::client {

// Runs up to five 500 ms attempts until one gets an authenticated reply, then picks the egress route
// (on a re-check only a clearly faster relay replaces the current one) and installs its key, which it
// also returns. Only one run per client at a time.
asio::awaitable<qv::Result<proto::SecretKey, proto::TunnelError>> handshake_relays(
    std::shared_ptr<MultipathClient> client, proto::Key relay_key, HandshakeReplyReceiver& replies, bool recheck);

// A handshake while the return path runs: the replies reach it through the client's control_tx slot.
asio::awaitable<qv::Result<proto::SecretKey, proto::TunnelError>> recheck_relays(
    std::shared_ptr<MultipathClient> client, proto::Key relay_key);

// For the first handshake, before the return path exists: one receive task per route socket, feeding
// `replies`. The caller aborts and joins them once the handshake is over, before the return path starts
// reading the same sockets: a path task still alive could take a datagram meant for the return path.
std::array<async::Task, 2> spawn_path_tasks(const asio::any_io_executor& executor, const HandshakeReplySender& replies,
                                            std::shared_ptr<MultipathClient> client);

asio::awaitable<void> path_receive_loop(std::shared_ptr<MultipathClient> client, Route route,
                                        HandshakeReplySender replies);

// The element at index n / 2 of the sorted samples (the larger of two); nothing for no samples.
std::optional<std::chrono::nanoseconds> median_rtt(std::vector<std::chrono::nanoseconds> samples);

}  // namespace qv::client
