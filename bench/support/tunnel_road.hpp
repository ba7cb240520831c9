#pragma once
// The product's road for a benchmark: the daemon with its tunnel switched on (SET_OPTIMIZATION true, as the
// request handler runs it) against the loopback relay pair, and one routed game server (SYNC_ROUTES), so a
// game socket that sends to kRoutedGameServer goes through the host route, the TUN adapter, the pump, the
// relays, the return path and the adapter back. The daemon's threads are the shipped daemon's
// (DaemonRuntime: the runtime's workers, the shipped count unless told otherwise, the data path's thread
// and the blocking pool). Needs root in a network namespace of its own.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "common/endpoint_text.hpp"
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "daemon/daemon_runtime.hpp"
#include "daemon/optimization_switch.hpp"
#include "daemon/route_sync.hpp"
#include "daemon/tunnel_task.hpp"
#include "relay/test_relay.hpp"
#include "testing/wait_until.hpp"

#include "thread_use.hpp"

namespace qv::bench {

inline const asio::ip::udp::endpoint kRoutedGameServer(asio::ip::make_address_v4("203.0.113.9"), 3074);

struct TunnelRoadOptions {
  std::size_t runtime_threads = 0;  // 0: the shipped count
  std::optional<std::string> redundancy;  // QUORVANTELIS_REDUNDANCY; none: unset
  tools::TestRelayPair::Options relays = records_off();

  static tools::TestRelayPair::Options records_off() {
    tools::TestRelayPair::Options options;
    options.keep_records = false;  // a benchmark should not pay for the copies
    return options;
  }
};

class TunnelRoad {
 public:
  explicit TunnelRoad(const TunnelRoadOptions& options = {})
      : relays_(options.relays), runtime_(options.runtime_threads, kBlockingThreads) {
    env_ = {{"RELAY_SERVER_A", endpoint_text(relays_.a().endpoint())},
            {"RELAY_SERVER_B", endpoint_text(relays_.b().endpoint())},
            {"RELAY_PUBLIC_KEY", relays_.public_key_hex()}};
    if (options.redundancy) {
      env_["QUORVANTELIS_REDUNDANCY"] = *options.redundancy;
    }
  }
  ~TunnelRoad() {
    client_.reset();
    if (state_) {
      run(daemon::disable_optimization(state_));
      tools::wait_until([&] { return state_.use_count() == 1; }, std::chrono::seconds(5));
    }
  }
  TunnelRoad(const TunnelRoad&) = delete;
  TunnelRoad& operator=(const TunnelRoad&) = delete;

  // Switches the tunnel on and routes the game server into it; false when it did not come up.
  bool start() {
    using namespace std::chrono_literals;
    state_ = daemon::DaemonState::create(
        runtime_.executor(), runtime_.blocking(),
        {.tunnel = {.read_env = [this](std::string_view name) -> std::optional<std::string> {
                      const auto found = env_.find(std::string(name));
                      return found == env_.end() ? std::nullopt : std::optional<std::string>(found->second);
                    },
                    .discovery = {.resolvers = {}}},
         .data_path = runtime_.data_path()});
    auto signal = async::make_stop_signal(runtime_.executor());
    {
      auto stop_slot = state_->tunnel_stop.try_lock();
      state_->optimization_active = true;
      (*stop_slot)->emplace(std::move(signal.sender));
      daemon::launch_tunnel(state_, std::move(signal.receiver));
    }
    const auto published = [&] {
      auto slot = state_->client_slot->try_lock();
      if (slot && **slot) {
        client_ = ***slot;
      }
      return client_ != nullptr;
    };
    const bool up =
        tools::wait_until(published, 10s) &&
        tools::wait_until([&] { return !state_->interceptor_in_use.with([](auto& i) { return i.expired(); }); }, 10s);
    if (!up) {
      return false;
    }
    run(daemon::sync_routes(state_, {kRoutedGameServer.address().to_v4()}));
    daemon_threads_ = started_between(before_daemon_, thread_ids());
    return true;
  }

  tools::TestRelayPair& relays() { return relays_; }
  // The tunnel's client once start() has succeeded.
  const std::shared_ptr<client::MultipathClient>& client() const { return client_; }
  // Every thread the daemon's side started (runtime, blocking pool, the pump among them) once start() has
  // succeeded; the relays' thread is not one of them.
  const ThreadIds& daemon_threads() const { return daemon_threads_; }

 private:
  static constexpr std::size_t kBlockingThreads = 4;

  void run(asio::awaitable<void> op) { asio::co_spawn(runtime_.executor(), std::move(op), asio::use_future).get(); }

  tools::TestRelayPair relays_;
  const ThreadIds before_daemon_ = thread_ids();  // after the relays' thread, before the daemon's
  daemon::DaemonRuntime runtime_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<daemon::DaemonState> state_;
  std::shared_ptr<client::MultipathClient> client_;
  ThreadIds daemon_threads_;
};

}  // namespace qv::bench
