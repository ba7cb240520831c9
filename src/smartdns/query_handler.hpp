#pragma once
// Answers one query, wherever it came from (a UDP datagram or a frame on a TCP connection): from memory at
// once (AAAA, cache hits, refusals at the cap), or by a race of the upstreams whose answer is delivered
// to every client that asked the same while it ran.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "common/log_targets.hpp"
#include "smartdns/in_flight.hpp"
#include "smartdns/latency_probe.hpp"
#include "smartdns/resolver.hpp"

namespace qv::smartdns {

// What every query of one server shares. Holds no socket, so the races that outlive the server's
// listeners do not keep them open.
struct QueryContext {
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<InFlightRaces> races;
  ProbeSettings probe;
  asio::any_io_executor executor;  // where races are spawned: the io_context's own, not a task's
};

// Where a query came from and where its answer goes.
class QuerySource {
 public:
  virtual ~QuerySource() = default;
  virtual Transport transport() const = 0;
  virtual const asio::ip::udp::endpoint& client() const = 0;  // for log lines
  // Sends an answer at once, on the thread that read the query.
  virtual void send(ByteView answer) = 0;
  // For an answer that comes later from a race, from any thread: called once, with nothing when there is
  // no answer.
  virtual std::function<void(std::optional<ByteView>)> reply_later() = 0;
};

// Answers `query`; `scratch` is the caller's buffer for answers sent at once.
void answer_query(const QueryContext& context, ByteView query, QuerySource& source, Bytes& scratch);

// The race of one miss (or of a refresh, or of a query that nobody shares) as a task of its own: the
// upstream race, for a miss with two or more addresses the fastest-address probe, the cache, and the
// answer to every asker.
enum class RaceKind { Miss, Refresh, Unshared };
asio::awaitable<void> handle_dns_query(QueryContext context, RaceKey key, Bytes query, RaceKind kind,
                                       std::vector<Asker> unshared_asker);

// The TTL an answer is cached for: the smallest TTL of its records, 60 s without records.
std::uint32_t answer_ttl(const std::vector<DnsRecord>& answers);

// The answer to an AAAA query: its header and first question, flags 0x8180, counts 1, 0, 0, 0.
Bytes empty_aaaa_answer(ByteView query, const DnsQuery& parsed);

}  // namespace qv::smartdns
