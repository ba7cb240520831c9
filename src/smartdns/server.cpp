#include "smartdns/server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "common/async/task_group.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_sharing.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// A refused connection therefore completes the wait in connects_within at once, with the error
// inside the tuple.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxDatagram = 65535;
// Datagrams read from a socket before its loop lets other work of its thread run.
constexpr int kReceiveBatch = 64;
constexpr int kSendRetries = 5;
constexpr std::chrono::microseconds kSendRetryPause{200};
// Tries at a port taken by chance for UDP that turns out to be in use for TCP.
constexpr int kEphemeralPortTries = 16;

using SharedSockets = std::shared_ptr<SmartDnsSockets>;

// A datagram's sender, answered from the socket it came in on.
class DatagramSource final : public QuerySource {
 public:
  DatagramSource(const SharedSockets& sockets, std::size_t index) : sockets_(sockets), index_(index) {}

  udp::endpoint& sender() { return client_; }

  Transport transport() const override { return Transport::Udp; }
  const udp::endpoint& client() const override { return client_; }
  void send(ByteView answer) override { send_datagram(sockets_->udp()[index_], answer, client_); }
  std::function<void(std::optional<ByteView>)> reply_later() override {
    // The race holds the sockets weakly: its answer is dropped once the server has closed them.
    return [sockets = std::weak_ptr(sockets_), index = index_, client = client_](std::optional<ByteView> answer) {
      if (auto open = sockets.lock(); open && answer)
        send_datagram(open->udp()[index], *answer, client);
    };
  }

 private:
  // On a non-blocking socket a send that finds no room is tried again after a moment, a few times within
  // a millisecond; then the answer is dropped, as a network would drop it. Other send failures are ignored.
  static void send_datagram(udp::socket& socket, ByteView answer, const udp::endpoint& client) {
    for (int attempt = 0;; ++attempt) {
      asio::error_code error;
      socket.send_to(asio::buffer(answer.data(), answer.size()), client, 0, error);
      if (error != asio::error::would_block || attempt == kSendRetries)
        return;
      std::this_thread::sleep_for(kSendRetryPause);
    }
  }

  const SharedSockets& sockets_;
  std::size_t index_;
  udp::endpoint client_;
};

// Whether a read now finds a datagram without waiting. A non-blocking socket answers that by its read;
// Windows' sockets stay blocking (below), so there the queue is looked at first.
bool queued_datagram([[maybe_unused]] udp::socket& socket) {
#if defined(ASIO_HAS_IOCP)
  asio::error_code error;
  return socket.available(error) > 0 && !error;
#else
  return true;
#endif
}

// Reads the socket's datagrams in batches: one wait, then everything that is queued, answered on this
// thread. Under load a wait rarely happens, so the worker threads rarely have to wake one another.
asio::awaitable<void> receive_loop(QueryContext context, SharedSockets sockets, std::size_t index) {
  udp::socket& socket = sockets->udp()[index];
  DatagramSource source(sockets, index);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram);
  Bytes scratch;
  for (;;) {
    auto [error, size] =
        co_await socket.async_receive_from(asio::buffer(buffer.get(), kMaxDatagram), source.sender(), kAsTuple);
    for (int read = 1;; ++read) {
      if (error == asio::error::operation_aborted)
        co_return;
      if (error) {
        QV_ERROR(kServerTarget, "Error receiving DNS packet: {}", qv::os_error_text(error));
      } else {
        answer_query(context, ByteView(buffer.get(), size), source, scratch);
      }
      if (read == kReceiveBatch)
        break;
      if (!queued_datagram(socket))
        break;
      size = socket.receive_from(asio::buffer(buffer.get(), kMaxDatagram), source.sender(), 0, error);
      if (error == asio::error::would_block)
        break;
    }
  }
}

Result<udp::socket, std::error_code> bind_udp(const asio::any_io_executor& executor, const udp::endpoint& listen,
                                              bool shared_port) {
  udp::socket socket(executor);
  asio::error_code error;
  socket.open(listen.protocol(), error);
  if (!error && shared_port)
    error = platform::share_udp_port(socket);
  if (!error)
    socket.bind(listen, error);
#if !defined(ASIO_HAS_IOCP)
  // Set before the socket is shared: the receive loop drains it without blocking, and every later
  // operation on it only reads its state. Windows' completion ports never touch that state, and there
  // concurrent non-blocking sends fail (wine's at once) where blocking ones wait a moment, so the socket
  // stays blocking.
  if (!error)
    socket.non_blocking(true, error);
#endif
  if (error)
    return err(std::error_code(error));
  return socket;
}

Result<tcp::acceptor, std::error_code> bind_tcp(const asio::any_io_executor& executor, const tcp::endpoint& listen) {
  tcp::acceptor acceptor(executor);
  asio::error_code error;
  acceptor.open(listen.protocol(), error);
  if (!error)
    error = platform::allow_listener_rebind(acceptor);
  if (!error)
    acceptor.bind(listen, error);
  if (!error)
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    return err(std::error_code(error));
  return acceptor;
}

Result<SmartDnsSockets, std::error_code> bind_once(const asio::any_io_executor& executor, const udp::endpoint& listen,
                                                   std::size_t receive_loops) {
  const bool shared_port = receive_loops > 1 && platform::udp_port_sharing_supported();
  const std::size_t count = shared_port ? receive_loops : 1;
  std::vector<udp::socket> udp_sockets;
  udp::endpoint bound = listen;
  if (shared_port) {
    // A shared socket also binds a port that another program's shared sockets hold (unbound's, with its
    // defaults), and the system then splits the datagrams between the two programs. A socket that does not
    // share fails there with "address in use", and for port 0 it is given a port that nobody holds.
    auto probe = bind_udp(executor, bound, false);
    if (!probe.has_value())
      return err(probe.error());
    bound = probe->local_endpoint();
  }  // the probe closes here, so the shared sockets can take its port
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = bind_udp(executor, bound, shared_port);
    if (!socket.has_value())
      return err(socket.error());
    bound = socket->local_endpoint();  // the port taken for port 0, which the others then share
    udp_sockets.push_back(std::move(*socket));
  }
  auto listener = bind_tcp(executor, tcp::endpoint(bound.address(), bound.port()));
  if (!listener.has_value())
    return err(listener.error());
  return SmartDnsSockets(std::move(udp_sockets), std::move(*listener));
}

}  // namespace

SmartDnsServer::SmartDnsServer(udp::endpoint listen, const Endpoints& system_servers,
                               const std::optional<Endpoints>& upstreams, ProbeSettings probes)
    : listen_addr(listen),
      resolver(std::make_shared<Resolver>(system_servers, upstreams)),
      probe(probes),
      races(std::make_shared<InFlightRaces>(race_limit(resolver->upstreams.size()))) {}

SmartDnsSockets::SmartDnsSockets(std::vector<udp::socket> udp, tcp::acceptor tcp)
    : closed_(async::make_stop_signal(tcp.get_executor())), udp_(std::move(udp)), tcp_(std::move(tcp)) {}

udp::endpoint SmartDnsSockets::local_endpoint() const {
  asio::error_code error;
  return udp_.front().local_endpoint(error);
}

Result<SmartDnsSockets, std::error_code> bind_smartdns_socket(const asio::any_io_executor& executor,
                                                              const udp::endpoint& listen, std::size_t receive_loops) {
  const auto base = async::base_executor(executor);
  auto sockets = bind_once(base, listen, receive_loops);
  // A port picked for UDP may be taken for TCP by another program; then another one is picked.
  for (int tries = 1; listen.port() == 0 && !sockets.has_value() && sockets.error() == asio::error::address_in_use &&
                      tries < kEphemeralPortTries;
       ++tries) {
    sockets = bind_once(base, listen, receive_loops);
  }
  return sockets;
}

asio::awaitable<void> run_smartdns_server(SmartDnsServer server, SmartDnsSockets bound) {
  asio::error_code error;
  const auto local = bound.udp().front().local_endpoint(error);
  QV_INFO(kServerTarget, "Zephlane SmartDNS listening on {}", endpoint_text(error ? server.listen_addr : local));

  const auto executor = async::base_executor(co_await asio::this_coro::executor);
  const QueryContext context{server.resolver, server.races, server.probe, executor};
  // The loops own the sockets; this task owns the loops, so its abort ends them and the sockets close.
  auto sockets = std::make_shared<SmartDnsSockets>(std::move(bound));
  async::TaskGroup loops;
  for (std::size_t i = 0; i < sockets->udp().size(); ++i)
    loops.spawn(executor, receive_loop(context, sockets, i));
  loops.spawn(executor, serve_tcp(context, sockets->tcp(), server.tcp_limits, sockets));
  sockets.reset();
  co_await loops.join_all();
}

}  // namespace qv::smartdns
