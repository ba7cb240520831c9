#include "daemon/daemon_state.hpp"

#include "client/wintun_interceptor.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace qv::daemon {
namespace {

TunnelSettings with_defaults(TunnelSettings settings, const std::shared_ptr<client::HostRoutes>& routes,
                             const std::shared_ptr<const platform::ProcessRunner>& processes) {
  if (!settings.make_interceptor) {
    // Captures shared pointers by value, so the routes and the runner stay alive wherever a copy
    // of these settings goes.
    settings.make_interceptor = [routes, processes](std::string_view name, const asio::ip::address_v4& address)
        -> Result<std::shared_ptr<client::Interceptor>, client::InterceptorError> {
      auto created = client::WindowsWintunInterceptor::create(name, address, routes, {.processes = processes});
      if (!created) {
        return qv::err(std::move(created.error()));
      }
      return std::shared_ptr<client::Interceptor>(std::move(*created));
    };
  }
  if (!settings.read_env) {
    settings.read_env = platform::environment_variable;
  }
  if (!settings.clock) {
    settings.clock = system_clock();
  }
  return settings;
}

client::PktmonSampler with_processes(client::PktmonSampler sampler,
                                     const std::shared_ptr<const platform::ProcessRunner>& processes) {
  sampler.processes = processes;
  return sampler;
}

// T is deduced from both arguments, so they must agree; the runner initializer names T itself
// because its fallback points to a more specific type. The fallback is built even when it goes
// unused.
template <class T>
std::shared_ptr<const T> or_default(std::shared_ptr<const T> given, std::shared_ptr<const T> fallback) {
  return given ? std::move(given) : std::move(fallback);
}

}  // namespace

std::shared_ptr<DaemonState> DaemonState::create(const asio::any_io_executor& executor, async::BlockingPool& blocking,
                                                 DaemonStateOptions options) {
  // The constructor is private, which rules out std::make_shared. The options go in as an lvalue
  // so that the constructor can move single members out of this function's own copy.
  return std::shared_ptr<DaemonState>(new DaemonState(async::base_executor(executor), blocking, options));
}

DaemonState::DaemonState(const asio::any_io_executor& executor, async::BlockingPool& blocking,
                         DaemonStateOptions& options)
    : smartdns_addr(options.smartdns_addr),
      runner(or_default<smartdns::CommandRunner>(std::move(options.runner),
                                                 std::make_shared<const smartdns::SystemCommandRunner>())),
      client_slot(std::make_shared<ClientSlot>(executor)),
      last_destination(std::make_shared<LastDestination>()),
      smartdns_task(executor),
      dns_snapshot(executor),
      routed_ips(executor),
      game_ports(executor),
      tunnel_stop(executor),
      is_root(options.elevation_test ? options.elevation_test() : platform::process_is_elevated()),
      executor(executor),
      data_path(options.data_path ? async::base_executor(options.data_path) : executor),
      data_path_has_own_thread(static_cast<bool>(options.data_path)),
      blocking(blocking),
      processes(or_default(std::move(options.processes), platform::system_process_runner())),
      host_routes(std::make_shared<client::HostRoutes>(processes)),
      tunnel(with_defaults(std::move(options.tunnel), host_routes, processes)),
      adapter_opening(executor),
      smartdns(std::move(options.smartdns)),
      sampler(with_processes(std::move(options.sampler), processes)),
      capture_lock(executor),
      elevation_test(options.elevation_test ? std::move(options.elevation_test)
                                            : std::function<bool()>(platform::process_is_elevated)),
      dns_operation(executor),
      optimization_operation(executor) {}

}  // namespace qv::daemon
