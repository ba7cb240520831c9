/*
 * Serves DNS clients over one UDP socket. run_smartdns_server receives datagrams in a loop and
 * lets answer_from_memory reply at once where no upstream is needed; each remaining query gets its
 * own handle_dns_query task, which asks the upstreams, picks the fastest address, fills the cache
 * and replies. A stale cache hit is still answered immediately while refresh_cache_entry renews it
 * in the background. All queries share one receive buffer, so a task must be given its own copy of
 * the bytes before the next receive. The tasks also share the resolver with its cache.
 */
#include "smartdns/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "smartdns/finish_order.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
// A refused connection therefore completes the wait in connects_within at once, with the error
// inside the tuple.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxDatagram = 65535;
constexpr std::uint32_t kTtlWithoutRecords = 60;

// Other opcodes and multi-question queries are passed through: their answers say nothing about the key.
bool is_standard_query(const DnsQuery& query) { return opcode(query.flags) == 0 && query.qdcount == 1; }

// Send errors are dropped: UDP promises no delivery, and a client that hears nothing asks again.
void send_answer(udp::socket& socket, ByteView answer, const udp::endpoint& client) {
  // Synchronous sends from the query tasks' threads are plain sendto calls on the shared descriptor.
  asio::error_code ignored;
  socket.send_to(asio::buffer(answer.data(), answer.size()), client, 0, ignored);
}

// Query tasks hold the socket weakly: once the server task has ended, its socket is closed and its
// address free at once, and an answer that comes later is dropped.
void send_answer_while_serving(const std::weak_ptr<udp::socket>& socket, ByteView answer, const udp::endpoint& client) {
  // The locked pointer keeps the socket open until the send returns, even if the server task ends
  // meanwhile.
  if (const auto serving = socket.lock())
    send_answer(*serving, answer, client);
}

void log_failure(const udp::endpoint& client, const ResolverError& error) {
  QV_ERROR(kServerTarget, "Failed to resolve query from {}: {}", endpoint_text(client), error);
}

// Only the handshake counts: no data is sent, and the socket closes when the coroutine ends.
asio::awaitable<bool> connects_within(tcp::endpoint endpoint, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  auto first = co_await (socket.async_connect(endpoint, kAsTuple) || timer.async_wait(kAsTuple));
  // The inner get picks the connect result and the outer one its error code. A refusal is false
  // although it finished before the timer.
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

// The address that accepted a connection first; among equal times the first probe to finish, and the
// first address when none connected.
asio::awaitable<asio::ip::address_v4> fastest_address(std::vector<asio::ip::address_v4> addresses,
                                                      ProbeSettings probe) {
  FinishOrder<std::pair<asio::ip::address_v4, std::uint32_t>> probes(co_await asio::this_coro::executor,
                                                                     addresses.size());
  for (const auto& address : addresses)
    probes.spawn(probe_latency(address, probe));
  // `addresses` must not be empty. The starting value means that only a probe with a time below
  // kUnreachableMs can replace the first address.
  std::pair best{addresses.front(), kUnreachableMs};
  // Takes the result of every probe, so it lasts as long as the slowest one, roughly first_limit
  // plus second_limit at most.
  for (std::size_t finished = 0; finished < probes.spawned(); ++finished) {
    auto result = co_await probes.next();
    // The strict comparison keeps the earlier finisher on a tie: with 20, 12 and 12 ms in that
    // order, the second result wins.
    if (result && result->second < best.second)
      best = *result;
  }
  co_return best.first;
}

}  // namespace

SmartDnsServer::SmartDnsServer(udp::endpoint listen, const Endpoints& system_servers,
                               const std::optional<Endpoints>& upstreams, ProbeSettings probes)
    : listen_addr(listen), resolver(std::make_shared<Resolver>(system_servers, upstreams)), probe(probes) {}

// Binding is separate from running, so a caller learns of an occupied address before any server
// task exists. On failure the socket closes on return.
Result<udp::socket, std::error_code> bind_smartdns_socket(asio::any_io_executor executor, const udp::endpoint& listen) {
  udp::socket socket(executor);
  asio::error_code error;
  socket.open(listen.protocol(), error);
  if (!error)
    socket.bind(listen, error);
  if (error)
    return err(std::error_code(error));
  return socket;
}

Bytes empty_aaaa_answer(ByteView query, const DnsQuery& parsed) {
  // Copying up to the end of the question keeps the client's ID and drops whatever follows, such
  // as an EDNS record, which the zeroed counts no longer announce.
  Bytes answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(parsed.question_end));
  // These two bytes mark a response with recursion desired and available and code 0. The client
  // sees a name without IPv6 addresses, not an error, and can go on with IPv4.
  answer[2] = 0x81;
  answer[3] = 0x80;
  // Bytes 4 to 11 are four big-endian 16-bit counts; byte 5 is the low half of the question count.
  std::fill(answer.begin() + 4, answer.begin() + 12, std::uint8_t{0});
  answer[5] = 1;
  return answer;
}

// The entry must not outlive its shortest-lived record: a CNAME with 300 s and an A record with 60
// s give 60.
std::uint32_t answer_ttl(const std::vector<DnsRecord>& answers) {
  if (answers.empty())
    return kTtlWithoutRecords;
  return std::min_element(answers.begin(), answers.end(),
                          [](const DnsRecord& a, const DnsRecord& b) { return a.ttl < b.ttl; })
      ->ttl;
}

// Answers what needs no upstream, on the spot: unreadable queries (logged, no answer), AAAA queries and
// cache hits. Returns the parsed query when the upstreams must be asked.
std::optional<DnsQuery> answer_from_memory(udp::socket& socket, const std::shared_ptr<Resolver>& resolver,
                                           ByteView query, const udp::endpoint& client,
                                           const asio::any_io_executor& executor) {
  auto parsed = parse_query(query);
  if (!parsed.has_value()) {
    log_failure(client, parsed.error());
    return std::nullopt;
  }
  // Comes before the cache lookup, so with block_aaaa set AAAA queries reach neither the cache nor
  // an upstream.
  if (parsed->qtype == kTypeAaaa && resolver->block_aaaa) {
    send_answer(socket, empty_aaaa_answer(query, *parsed), client);
    return std::nullopt;
  }
  // Such a query skips the lookup here and the insert in handle_dns_query.
  if (!is_standard_query(*parsed))
    return std::move(*parsed);
  CacheKey key{parsed->name, parsed->qtype, parsed->qclass};
  auto hit = resolver->cache->get(key);
  if (!hit)
    return std::move(*parsed);
  if (hit->stale) {
    // The refresh gets a copy of the query because the receive buffer is about to be reused. The
    // key can be moved, as the lookup is done.
    asio::co_spawn(asio::make_strand(executor),
                   refresh_cache_entry(resolver->upstreams, resolver->timeout, resolver->cache,
                                       Bytes(query.begin(), query.end()), std::move(key)),
                   asio::detached);
  }
  // The cached bytes may carry the ID of an earlier query, and a client ignores a reply whose ID
  // is not its own.
  send_answer(socket, with_transaction_id(hit->entry->response, parsed->id), client);
  return std::nullopt;
}

asio::awaitable<void> run_smartdns_server(SmartDnsServer server, udp::socket bound) {
  auto socket = std::make_shared<udp::socket>(std::move(bound));
  asio::error_code error;
  // The bound address is logged because a configured port of 0 is replaced by a real one at bind
  // time.
  const auto local = socket->local_endpoint(error);
  QV_INFO(kServerTarget, "Zephlane SmartDNS listening on {}", endpoint_text(error ? server.listen_addr : local));

  const auto executor = socket->get_executor();
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram);
  udp::endpoint sender;
  for (;;) {
    auto [receive_error, size] =
        co_await socket->async_receive_from(asio::buffer(buffer.get(), kMaxDatagram), sender, kAsTuple);
    // The socket was closed or cancelled, which is the loop's only way to end.
    if (receive_error == asio::error::operation_aborted)
      co_return;
    // Other errors must not stop the service: on Windows, a reply sent to a client port that has
    // since closed can surface as an error of a later receive.
    if (receive_error) {
      QV_ERROR(kServerTarget, "Error receiving DNS packet: {}", qv::os_error_text(receive_error));
      continue;
    }
    // A datagram with QR set is a response, never a query; answering it could start a loop.
    if (size > 2 && (buffer[2] & 0x80) != 0)
      continue;
    // Only a view of the shared buffer, valid until the next receive; answer_from_memory finishes
    // before that.
    const ByteView query(buffer.get(), size);
    if (auto parsed = answer_from_memory(*socket, server.resolver, query, sender, executor)) {
      // A task of its own keeps a slow upstream from holding up the receive loop. It gets `sender`
      // by value, since the next receive overwrites it.
      asio::co_spawn(asio::make_strand(executor),
                     handle_dns_query(socket, server.resolver, server.probe, Bytes(query.begin(), query.end()),
                                      std::move(*parsed), sender),
                     asio::detached);
    }
  }
}

asio::awaitable<void> handle_dns_query(std::weak_ptr<udp::socket> socket, std::shared_ptr<Resolver> resolver,
                                       ProbeSettings probe, Bytes query, DnsQuery parsed, udp::endpoint client) {
  const bool standard = is_standard_query(parsed);
  CacheKey key{std::move(parsed.name), parsed.qtype, parsed.qclass};
  auto resolved = co_await resolve_upstreams(resolver->upstreams, resolver->timeout, query, key);
  // The failure is only logged; the client gets no reply.
  if (!resolved.has_value()) {
    log_failure(client, resolved.error());
    co_return;
  }
  Bytes response = std::move(*resolved);
  auto answers = parse_answers(response);
  if (!answers.has_value()) {
    send_answer_while_serving(socket, response, client);
    co_return;
  }
  // A single address leaves nothing to choose, so it costs no probe. The choice is made before the
  // insert, so later cache hits benefit from it without probing again.
  const auto addresses = answer_ipv4_addresses(*answers);
  if (addresses.size() >= 2)
    prefer_a_record(response, co_await fastest_address(addresses, probe));
  // A truncated answer is incomplete; the client retries elsewhere, and the cache must not keep it.
  if (standard && !is_truncated(read_u16(response, 2))) {
    resolver->cache->insert(key, CacheEntry(response, answer_ttl(*answers)));
  }
  send_answer_while_serving(socket, response, client);
}

// Sends nothing and probes nothing. On each early return the existing cache entry is left as it
// was.
asio::awaitable<void> refresh_cache_entry(Endpoints upstreams, std::chrono::nanoseconds timeout,
                                          std::shared_ptr<DnsCache> cache, Bytes query, CacheKey key) {
  auto resolved = co_await resolve_upstreams(std::move(upstreams), timeout, std::move(query), key);
  if (!resolved.has_value() || is_truncated(read_u16(*resolved, 2)))
    co_return;
  auto answers = parse_answers(*resolved);
  if (!answers.has_value())
    co_return;
  cache->insert(key, CacheEntry(std::move(*resolved), answer_ttl(*answers)));
}

asio::awaitable<std::pair<asio::ip::address_v4, std::uint32_t>> probe_latency(asio::ip::address_v4 address,
                                                                              ProbeSettings probe) {
  // The clock starts once for both attempts, so time lost on the first port counts: a first try
  // that fails after 200 ms and a second that connects in 30 ms give 230. An address that answers
  // on the first port thus tends to rank ahead.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&start] {
    // Truncates to whole milliseconds, so 0.9 ms counts as 0.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (co_await connects_within(tcp::endpoint(address, probe.first_port), probe.first_limit)) {
    co_return std::pair{address, elapsed_ms()};
  }
  if (co_await connects_within(tcp::endpoint(address, probe.second_port), probe.second_limit)) {
    co_return std::pair{address, elapsed_ms()};
  }
  co_return std::pair{address, kUnreachableMs};
}

}  // namespace qv::smartdns
