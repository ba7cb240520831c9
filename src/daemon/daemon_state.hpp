#pragma once
// The daemon's shared state: built once at start-up, shared by std::shared_ptr with every connection
// task, the shutdown task, each tunnel task and each relay watchdog, never replaced.
//
// Who touches what: the atomics from any thread (sequentially consistent); each AsyncMutex from tasks on
// the runtime, one at a time, except the switch-off, which holds tunnel_stop, then routed_ips, then
// game_ports (any code holding more than one of these three takes them in that order);
// last_destination->destination from the pump's thread and from tasks, only for a copy in or out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "client/host_routes.hpp"
#include "client/multipath_client.hpp"
#include "client/pktmon_sampler.hpp"
#include "common/async/async_mutex.hpp"
#include "common/async/blocking_pool.hpp"
#include "common/async/stop_signal.hpp"
#include "common/async/task.hpp"
#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "daemon/smartdns_settings.hpp"
#include "daemon/tunnel_settings.hpp"
#include "platform/process_runner.hpp"
#include "smartdns/command_runner.hpp"
#include "smartdns/dns_snapshot.hpp"

namespace qv::daemon {

using ClientSlot = async::AsyncMutex<std::optional<std::shared_ptr<client::MultipathClient>>>;

// The SmartDNS server task, with what tells that its sockets are closed and 127.0.0.1:53 free again.
struct SmartDnsTask {
  async::Task task;
  async::StopReceiver closed;
};

// The last game destination the pump saw and the direct round trip to it that the probe measured.
struct LastDestination {
  struct Seen {
    asio::ip::address_v4 address;
    MonoTime at;
    bool operator==(const Seen&) const = default;
  };
  Guarded<std::optional<Seen>> destination;
  std::atomic<std::uint64_t> direct_rtt_us{0};  // microseconds, 0 = none
};

// What the state reaches outside the daemon; empty members take the product's defaults.
struct DaemonStateOptions {
  asio::ip::udp::endpoint smartdns_addr{asio::ip::address_v4::loopback(), 53};
  std::shared_ptr<const smartdns::CommandRunner> runner;     // null: a SystemCommandRunner
  std::shared_ptr<const platform::ProcessRunner> processes;  // null: the system's (route, netsh, ping, pktmon)
  std::function<bool()> elevation_test;                      // null: platform::process_is_elevated
  TunnelSettings tunnel;
  SmartDnsSettings smartdns;
  client::PktmonSampler sampler;  // SAMPLE_PORTS; its programs run through `processes`
  // The io_context of the route sockets, run by one thread of its own (DaemonRuntime::data_path); it must
  // outlive every tunnel client. Where the adapter and the route sockets can be waited on together, that
  // thread runs the whole data path (daemon/data_path.hpp) while a tunnel is up. Empty: the runtime's own,
  // whose workers then carry the replies, and the pump reads the adapter on a thread of its own.
  asio::any_io_executor data_path;
};

class DaemonState {
 public:
  // `executor` is the io_context's own (never a task's); `blocking` outlives the state.
  static std::shared_ptr<DaemonState> create(const asio::any_io_executor& executor, async::BlockingPool& blocking,
                                             DaemonStateOptions options = {});

  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;

  const asio::ip::udp::endpoint smartdns_addr;
  const std::shared_ptr<const smartdns::CommandRunner> runner;
  const std::shared_ptr<ClientSlot> client_slot;
  const std::shared_ptr<LastDestination> last_destination;
  async::AsyncMutex<std::optional<SmartDnsTask>> smartdns_task;
  async::AsyncMutex<std::vector<smartdns::DnsSnapshotEntry>> dns_snapshot;
  async::AsyncMutex<std::set<asio::ip::address_v4>> routed_ips;
  async::AsyncMutex<std::set<std::uint16_t>> game_ports;
  async::AsyncMutex<std::optional<async::StopSender>> tunnel_stop;
  std::atomic<std::uint64_t> generation{0};
  const bool is_root;
  std::atomic<bool> dns_active{false};
  std::atomic<bool> optimization_active{false};
  std::atomic<bool> bypass_active{false};

  // Services of the tasks that run on the state.
  const asio::any_io_executor executor;
  const asio::any_io_executor data_path;  // where the tunnel's route sockets are made
  const bool data_path_has_own_thread;     // DaemonStateOptions::data_path was given
  async::BlockingPool& blocking;
  const std::shared_ptr<const platform::ProcessRunner> processes;
  const std::shared_ptr<client::HostRoutes> host_routes;
  const TunnelSettings tunnel;  // every member filled
  // The interceptor of the newest tunnel, so that the next one waits for it to let go of the adapter.
  Guarded<std::weak_ptr<client::Interceptor>> interceptor_in_use;
  // Held by a tunnel from its wait for interceptor_in_use to the end of its own open, so that the next
  // tunnel waits for an open still under way as well; taken alone.
  async::AsyncMutex<std::monostate> adapter_opening;
  const SmartDnsSettings smartdns;
  const client::PktmonSampler sampler;
  // Held by each SAMPLE_PORTS capture, which waits for it before it takes a blocking-pool thread: captures
  // queued behind a slow one must not fill the pool that the DNS restore and the switch-off need.
  async::AsyncMutex<std::monostate> capture_lock;
  // Run for every reply, which reports the elevation as it is then.
  const std::function<bool()> elevation_test;
  // Held through a whole SET_DNS and every DNS restore, so two of them never interleave their steps.
  async::AsyncMutex<std::monostate> dns_operation;
  // Held by every SET_OPTIMIZATION.
  async::AsyncMutex<std::monostate> optimization_operation;

 private:
  DaemonState(const asio::any_io_executor& executor, async::BlockingPool& blocking, DaemonStateOptions& options);
};

}  // namespace qv::daemon
