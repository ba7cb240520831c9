#pragma once
// The local DNS forwarder: UDP and TCP on one address and port. AAAA queries get an empty answer at once;
// everything else comes from the answer cache or the upstream race, with the address that accepts a TCP
// connection fastest moved into the first A record.
//
// Threads: each UDP socket has one receive loop, a task that reads datagrams in batches and answers what
// memory can answer (cache hits, AAAA, refusals) itself, on the thread it runs on, with no hop to another
// thread per datagram. Misses become race tasks on any worker; their answers go out through the same
// socket (concurrent sends on one socket only read it; nothing changes a socket's state once it is shared).
// The TCP listener accepts up to 64 connections, each a task with its own reader and writer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/async/stop_signal.hpp"
#include "common/result.hpp"
#include "smartdns/in_flight.hpp"
#include "smartdns/latency_probe.hpp"
#include "smartdns/query_handler.hpp"
#include "smartdns/resolver.hpp"
#include "smartdns/tcp_listener.hpp"

namespace qv::smartdns {

struct SmartDnsServer {
  SmartDnsServer(asio::ip::udp::endpoint listen, const Endpoints& system_servers,
                 const std::optional<Endpoints>& upstreams = std::nullopt, ProbeSettings probes = {});

  asio::ip::udp::endpoint listen_addr;
  std::shared_ptr<Resolver> resolver;
  ProbeSettings probe;
  std::shared_ptr<InFlightRaces> races;
  TcpLimits tcp_limits;  // tests shorten them
};

// The listening sockets of one server: one UDP socket per receive loop (several only where the system
// spreads one port's datagrams over sockets; elsewhere always one) and a TCP listener on the same address
// and port. They close when the server task has ended and its loops and connections are gone.
class SmartDnsSockets {
 public:
  SmartDnsSockets(std::vector<asio::ip::udp::socket> udp, asio::ip::tcp::acceptor tcp);

  // Fires once every listening socket is closed, so the address can be bound again.
  async::StopReceiver closed() const { return closed_.receiver; }
  asio::ip::udp::endpoint local_endpoint() const;
  std::vector<asio::ip::udp::socket>& udp() { return udp_; }
  asio::ip::tcp::acceptor& tcp() { return tcp_; }

 private:
  async::StopSignal closed_;  // fires when it goes: declared first, so it goes after the sockets
  std::vector<asio::ip::udp::socket> udp_;
  asio::ip::tcp::acceptor tcp_;
};

// Binds the UDP socket(s) and the TCP listener for run_smartdns_server. They are bound to the io_context's
// own executor behind `executor` (never to a task's, whose abort would stop them). With port 0 one free
// port is taken for both. `receive_loops` is how many UDP sockets share the port where that is possible:
// give the number of the runtime's worker threads.
Result<SmartDnsSockets, std::error_code> bind_smartdns_socket(const asio::any_io_executor& executor,
                                                              const asio::ip::udp::endpoint& listen,
                                                              std::size_t receive_loops = 1);

// Serves queries until the task is aborted (spawn it with async::spawn). Races in flight then finish on
// their own; their answers are dropped once the sockets have closed.
asio::awaitable<void> run_smartdns_server(SmartDnsServer server, SmartDnsSockets sockets);

}  // namespace qv::smartdns
