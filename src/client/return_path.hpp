#pragma once
// The task that takes back everything the relays send on the two route sockets: it hands handshake
// responses to a running handshake, authenticates the rest with the main or a secondary session key,
// feeds heartbeat replies into the route statistics, filters data and parity through the replay window,
// rebuilds lost replies from parity and injects each accepted payload through the interceptor.

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "client/interceptor.hpp"
#include "client/multipath_client.hpp"

namespace qv::client {

// Runs until `running` is found cleared or the task is aborted. Each route socket has its own receive
// loop, both on one strand of the sockets' own io_context (in the daemon the data path's one thread), so a
// busy route can never starve the other, a datagram is fully handled (and its rebuilt follower injected)
// before the next one is looked at, and it is injected on the thread that received it. While it runs, nothing else may
// wait on the route sockets: stopping cancels their pending receives. The loops belong to the task: when
// it ends, by itself or by an abort, they have ended too and hold nothing of the client or the interceptor
// (join() waits for them). Datagrams longer than a packet are dropped unread.
asio::awaitable<void> return_path_loop(std::shared_ptr<const std::atomic<bool>> running,
                                       std::shared_ptr<MultipathClient> client,
                                       std::shared_ptr<Interceptor> interceptor);

}  // namespace qv::client
