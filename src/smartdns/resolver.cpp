#include "smartdns/resolver.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/finish_order.hpp"
#include "platform/os_error.hpp"
#include "smartdns/command_runner.hpp"
#include "smartdns/tcp_framing.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// Operations awaited with this token return their error code as a value instead of throwing. That
// matters for the || waits below: an operation that throws does not end such a wait, while one
// that returns an error does, so a failed receive is seen at once and not at the deadline.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint16_t kDnsPort = 53;

constexpr unsigned kRcodeFormatError = 1;
constexpr unsigned kRcodeServerFailure = 2;
constexpr unsigned kRcodeNotImplemented = 4;
constexpr unsigned kRcodeRefused = 5;

const std::array<const char*, 6> kPublicResolvers = {"1.1.1.1", "1.0.0.1", "8.8.8.8",
                                                     "8.8.4.4", "9.9.9.9", "149.112.112.112"};

// Keeps the first occurrence and so the order of insertion. A duplicate would send the same query
// to the same server twice.
void add_once(Endpoints& list, const udp::endpoint& endpoint) {
  if (std::find(list.begin(), list.end(), endpoint) == list.end())
    list.push_back(endpoint);
}

// Names that may point at private addresses. The dot is part of each suffix, so "nas.lan" matches
// and "mylan" does not; the text must be lower case and without a trailing dot.
bool is_local_name(std::string_view name) {
  return name == "localhost" || name.ends_with(".local") || name.ends_with(".lan") || name.ends_with(".home");
}

// Receive buffers for upstream datagrams, each with room for the largest one. They are reused: allocating
// 64 KiB afresh for every exchange spreads free blocks over the heaps of all the worker threads, and the
// process grows with every name it has ever looked up.
class ReceiveBuffers {
 public:
  static constexpr std::size_t kSize = 65535;
  // Limits idle memory, not concurrency: 64 buffers of 65535 bytes are about 4 MiB. Further leases
  // are still granted, and their buffers are freed on return if the pool is full.
  static constexpr std::size_t kKeptIdle = 64;

  // As the deleter of a Lease, this brings the buffer back on every way out of an exchange,
  // including an abort that destroys the coroutine.
  struct Return {
    void operator()(std::uint8_t* buffer) const { pool().give(buffer); }
  };
  using Lease = std::unique_ptr<std::uint8_t[], Return>;

  // The contents are uninitialised or left over from an earlier exchange, so a reader must stay
  // within the size its receive reported. A new buffer is allocated after the lock is released.
  static Lease take() {
    std::uint8_t* buffer = pool().reuse();
    return Lease(buffer != nullptr ? buffer : new std::uint8_t[kSize]);
  }

 private:
  static ReceiveBuffers& pool() {
    static ReceiveBuffers buffers;
    return buffers;
  }
  std::uint8_t* reuse() {
    std::lock_guard lock(mutex_);
    if (idle_.empty())
      return nullptr;
    std::uint8_t* buffer = idle_.back().release();
    idle_.pop_back();
    return buffer;
  }
  // Ownership is taken before the lock, so a buffer that finds the pool full is deleted on return,
  // after the mutex has been unlocked.
  void give(std::uint8_t* buffer) {
    std::unique_ptr<std::uint8_t[]> owned(buffer);
    std::lock_guard lock(mutex_);
    if (idle_.size() < kKeptIdle)
      idle_.push_back(std::move(owned));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;  // under mutex_
};

// A datagram answers `query` only when it is a response with the query's ID and first question.
bool answers_query(ByteView datagram, const DnsQuery& query) {
  // The fixed-offset reads below need a complete header.
  if (datagram.size() < kHeaderSize)
    return false;
  const std::uint16_t flags = read_u16(datagram, 2);
  if (!is_response(flags) || read_u16(datagram, 0) != query.id)
    return false;
  // A response repeats the question, so the query parser can read it. The 16-bit ID alone could
  // match a stray reply by chance.
  auto echoed = parse_query(datagram);
  return echoed.has_value() && echoed->name == query.name && echoed->qtype == query.qtype &&
         echoed->qclass == query.qclass;
}

// One exchange in the shape FinishOrder needs: a failed exchange is an empty outcome.
asio::awaitable<std::optional<Bytes>> exchange_outcome(udp::endpoint upstream, Bytes query,
                                                       std::chrono::nanoseconds timeout, Transport transport) {
  // A placeholder that both branches overwrite.
  Result<Bytes, ResolverError> result = err(ResolverError(ResolverError::Kind::AllFailed));
  if (transport == Transport::Udp) {
    result = co_await exchange_udp(upstream, std::move(query), timeout);
  } else {
    result = co_await exchange_tcp(tcp::endpoint(upstream.address(), upstream.port()), std::move(query), timeout);
  }
  // The reason is dropped here: the race only needs to know that this upstream is out.
  if (!result.has_value())
    co_return std::nullopt;
  co_return std::move(*result);
}

// Connects, sends the query and reads messages until one answers it.
asio::awaitable<Result<Bytes, ResolverError>> tcp_session(tcp::socket& socket, tcp::endpoint upstream,
                                                          const Bytes& query, const DnsQuery& sent) {
  auto [connect_error] = co_await socket.async_connect(upstream, kAsTuple);
  if (connect_error)
    co_return err(ResolverError(connect_error));
  if (auto write_error = co_await write_dns_frame(socket, query))
    co_return err(ResolverError(write_error));
  // Messages that do not match are skipped without limit. The loop has no timeout of its own and
  // relies on the deadline in exchange_tcp to end it.
  for (;;) {
    auto message = co_await read_dns_frame(socket);
    if (!message.has_value())
      co_return err(ResolverError(message.error()));
    if (answers_query(*message, sent))
      co_return std::move(*message);
  }
}

}  // namespace

std::string ResolverError::message() const {
  switch (kind) {
    case Kind::AllFailed: return "All upstream resolvers failed or timed out";
    case Kind::Io: return fmt::format("I/O error during DNS resolution: {}", qv::os_error_text(io));
    case Kind::Protocol: return fmt::format("DNS protocol error: {}", protocol.message());
    case Kind::AntiRebinding: return "DNS anti-rebinding violation detected";
  }
  return {};
}

Endpoints parse_system_dns_servers(std::string_view netsh_output) {
  Endpoints servers;
  std::size_t i = 0;
  while (i < netsh_output.size()) {
    while (i < netsh_output.size() && std::isspace(static_cast<unsigned char>(netsh_output[i])))
      ++i;
    const std::size_t start = i;
    while (i < netsh_output.size() && !std::isspace(static_cast<unsigned char>(netsh_output[i])))
      ++i;
    // Empty when the output ends in whitespace; the outer loop then ends as well.
    const std::string token(netsh_output.substr(start, i - start));
    if (token.empty() || token.find('%') != std::string::npos)
      continue;  // zone ids are no address text
    asio::error_code error;
    const auto address = asio::ip::make_address(token, error);
    if (error)
      continue;
    if (address.is_v4() && (address.to_v4().to_bytes()[0] == 127 || address.to_v4().is_unspecified()))
      continue;
    if (address.is_v6() && (address.to_v6().is_unspecified() || address.to_v6().is_loopback()))
      continue;
    add_once(servers, udp::endpoint(address, kDnsPort));
  }
  return servers;
}

Endpoints system_dns_servers(const CommandRunner& runner) {
  const auto output = runner.run("netsh", {"interface", "ipv4", "show", "dnsservers"});
  return output ? parse_system_dns_servers(output->text) : Endpoints{};
}

// An `upstreams` that is present but empty still suppresses the public resolvers. If the system
// list is empty too, the plan has no upstream and every race ends in AllFailed.
UpstreamPlan build_upstreams(const Endpoints& system_servers, const std::optional<Endpoints>& upstreams) {
  UpstreamPlan plan{{}, kExchangeTimeout};
  for (const auto& server : system_servers)
    add_once(plan.upstreams, server);
  if (upstreams) {
    for (const auto& server : *upstreams)
      add_once(plan.upstreams, server);
  } else {
    for (const char* address : kPublicResolvers) {
      add_once(plan.upstreams, udp::endpoint(asio::ip::make_address_v4(address), kDnsPort));
    }
  }
  return plan;
}

Resolver::Resolver(const Endpoints& system_servers, const std::optional<Endpoints>& given)
    : cache(std::make_shared<DnsCache>()) {
  auto plan = build_upstreams(system_servers, given);
  upstreams = std::move(plan.upstreams);
  timeout = plan.timeout;
}

// An unreadable response yields false, so the race can neither accept it nor fall back on it.
bool is_failure_response(ByteView response) {
  if (!parse_answers(response).has_value())
    return false;
  const unsigned code = rcode(read_u16(response, 2));
  return code == kRcodeFormatError || code == kRcodeServerFailure || code == kRcodeNotImplemented ||
         code == kRcodeRefused;
}

bool accept_response(ByteView response, const CacheKey& key) {
  auto answers = parse_answers(response);
  if (!answers.has_value())
    return false;
  // A resolver that could not or would not answer must not beat one that can.
  if (is_failure_response(response))
    return false;
  if (is_local_name(key.name))
    return true;
  const auto addresses = answer_ipv4_addresses(*answers);
  // One private address among several rejects the whole response. Without A records the list is
  // empty and the response passes, as for NXDOMAIN.
  return std::none_of(addresses.begin(), addresses.end(), is_private_ipv4);
}

asio::awaitable<Result<UpstreamAnswer, ResolverError>> resolve_upstreams(Endpoints upstreams,
                                                                         std::chrono::nanoseconds timeout, Bytes query,
                                                                         CacheKey key, Transport transport) {
  async::FinishOrder<std::optional<Bytes>> race(co_await asio::this_coro::executor);
  for (const auto& upstream : upstreams)
    race.spawn(exchange_outcome(upstream, query, timeout, transport));
  std::optional<Bytes> first_failure;
  // Takes one result per spawned exchange, so it ends once all have reported; with no upstreams it
  // is skipped.
  for (std::size_t finished = 0; finished < race.spawned(); ++finished) {
    auto outcome = co_await race.next();
    // The outer optional comes from next(), the inner one is empty for a failed exchange.
    if (!outcome || !*outcome)
      continue;
    if (accept_response(**outcome, key)) {
      race.abort_running();
      co_return UpstreamAnswer{std::move(**outcome), false};
    }
    // A failure does not end the race. If SERVFAIL arrives after 5 ms and a good answer after 30
    // ms, the good one wins; if the others time out, SERVFAIL is returned after the full timeout.
    // A response rejected for a private address is not kept.
    if (!first_failure && is_failure_response(**outcome))
      first_failure = std::move(**outcome);
  }
  if (first_failure)
    co_return UpstreamAnswer{std::move(*first_failure), true};
  co_return err(ResolverError(ResolverError::Kind::AllFailed));
}

asio::awaitable<Result<Bytes, ResolverError>> exchange_udp(udp::endpoint upstream, Bytes query,
                                                           std::chrono::nanoseconds timeout) {
  // The parsed query is what replies are compared with, so an unreadable one fails before a socket
  // is opened.
  auto sent = parse_query(query);
  if (!sent.has_value())
    co_return err(sent.error());

  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(async::base_executor(executor));
  asio::error_code error;
  // Each step runs only if the one before it succeeded, so `error` holds the first failure.
  socket.open(upstream.protocol(), error);
  // Port 0 lets the system pick a free port for this exchange.
  if (!error)
    socket.bind(udp::endpoint(upstream.protocol(), 0), error);
  // Connecting makes the system drop datagrams from other senders.
  if (!error)
    socket.connect(upstream, error);
  if (!error)
    socket.send(asio::buffer(query), 0, error);
  if (error)
    co_return err(ResolverError(error));

  // The deadline starts with the receive and holds across ignored datagrams.
  asio::steady_timer deadline(executor, timeout);
  // Room for the largest datagram: upstreams do not always keep to the size a query advertises.
  const auto buffer = ReceiveBuffers::take();
  for (;;) {
    auto first = co_await (socket.async_receive(asio::buffer(buffer.get(), ReceiveBuffers::kSize), kAsTuple) ||
                           deadline.async_wait(kAsTuple));
    // Index 1 means the timer finished first; the pending receive has then been cancelled.
    if (first.index() == 1)
      co_return err(ResolverError(ResolverError::Kind::AllFailed));
    const auto [receive_error, size] = std::get<0>(first);
    if (receive_error)
      co_return err(ResolverError(receive_error));
    const ByteView datagram(buffer.get(), size);
    // The bytes are copied out because the buffer goes back to the pool when the coroutine ends.
    if (answers_query(datagram, *sent))
      co_return Bytes(datagram.begin(), datagram.end());
  }
}

asio::awaitable<Result<Bytes, ResolverError>> exchange_tcp(tcp::endpoint upstream, Bytes query,
                                                           std::chrono::nanoseconds timeout) {
  auto sent = parse_query(query);
  if (!sent.has_value())
    co_return err(sent.error());
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(async::base_executor(executor));
  asio::steady_timer deadline(executor, timeout);
  // When one side finishes, || cancels the other and waits for it to end, so the session's
  // references to socket, query and sent stay valid until then.
  auto first = co_await (tcp_session(socket, upstream, query, *sent) || deadline.async_wait(kAsTuple));
  if (first.index() == 1)
    co_return err(ResolverError(ResolverError::Kind::AllFailed));
  co_return std::move(std::get<0>(first));
}

}  // namespace qv::smartdns
