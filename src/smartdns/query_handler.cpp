#include "smartdns/query_handler.hpp"

#include <algorithm>
#include <utility>

#include "common/async/task.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::udp;

constexpr std::uint32_t kTtlWithoutRecords = 60;
constexpr std::uint16_t kFlagsNoError = 0x8180;
constexpr std::uint16_t kFlagsServerFailure = 0x8182;
// Each probe holds a socket; with the races capped, this bounds the descriptors the probes can take.
constexpr std::size_t kMaxProbedAddresses = 8;

// Other opcodes and multi-question queries are passed through: their answers say nothing about the key.
bool is_standard_query(const DnsQuery& query) { return opcode(query.flags) == 0 && query.qdcount == 1; }

void log_failure(const udp::endpoint& client, const ResolverError& error) {
  QV_ERROR(kServerTarget, "Failed to resolve query from {}: {}", endpoint_text(client), error);
}

// A race's place among the races in flight, given back once: by take(), or when the race's frame goes
// without having delivered (its io_context shut down), so the place is never lost.
class RaceEnd {
 public:
  RaceEnd(std::shared_ptr<InFlightRaces> races, RaceKey key, RaceKind kind, std::vector<Asker> unshared_asker)
      : races_(std::move(races)), key_(std::move(key)), kind_(kind), unshared_asker_(std::move(unshared_asker)) {}
  RaceEnd(const RaceEnd&) = delete;
  RaceEnd& operator=(const RaceEnd&) = delete;
  ~RaceEnd() {
    if (!taken_) {
      for (auto& asker : take())
        asker.reply(std::nullopt);
    }
  }

  std::vector<Asker> take() {
    taken_ = true;
    if (kind_ == RaceKind::Unshared) {
      races_->finish_unshared();
      return std::move(unshared_asker_);
    }
    return races_->finish(key_);
  }

 private:
  std::shared_ptr<InFlightRaces> races_;
  RaceKey key_;
  RaceKind kind_;
  std::vector<Asker> unshared_asker_;
  bool taken_ = false;
};

void spawn_race(const QueryContext& context, RaceKey key, ByteView query, RaceKind kind,
                std::vector<Asker> unshared_asker = {}) {
  // The handle is dropped: a race runs to its end on its own and delivers to its askers.
  async::spawn(context.executor, handle_dns_query(context, std::move(key), Bytes(query.begin(), query.end()), kind,
                                                  std::move(unshared_asker)));
}

Asker make_asker(const ClientQuestion& client, QuerySource& source) {
  return Asker{client.id, Bytes(client.question.begin(), client.question.end()), client.limit, source.client(),
               source.reply_later()};
}

// At the cap: the client hears at once that this server cannot help now, instead of waiting in vain.
void refuse(const QueryContext& context, ByteView query, const DnsQuery& parsed, QuerySource& source) {
  source.send(header_only_answer(query, parsed, kFlagsServerFailure));
  if (context.races->log_refusal(std::chrono::steady_clock::now())) {
    QV_WARN(kServerTarget, "Too many DNS queries in flight; answered SERVFAIL to {}", endpoint_text(source.client()));
  }
}

}  // namespace

Bytes empty_aaaa_answer(ByteView query, const DnsQuery& parsed) {
  return header_only_answer(query, parsed, kFlagsNoError);
}

std::uint32_t answer_ttl(const std::vector<DnsRecord>& answers) {
  if (answers.empty())
    return kTtlWithoutRecords;
  return std::min_element(answers.begin(), answers.end(),
                          [](const DnsRecord& a, const DnsRecord& b) { return a.ttl < b.ttl; })
      ->ttl;
}

void answer_query(const QueryContext& context, ByteView query, QuerySource& source, Bytes& scratch) {
  // A message with QR set is a response, never a query; answering it could start a loop.
  if (query.size() > 2 && (query[2] & 0x80) != 0)
    return;
  auto parsed = parse_query(query);
  if (!parsed.has_value()) {
    log_failure(source.client(), parsed.error());
    return;
  }
  if (parsed->qtype == kTypeAaaa && context.resolver->block_aaaa) {
    source.send(empty_aaaa_answer(query, *parsed));
    return;
  }
  const auto edns = edns_udp_size(query);
  const ClientQuestion client{parsed->id, query.subspan(kHeaderSize, parsed->question_end - kHeaderSize),
                              source.transport() == Transport::Tcp ? kTcpLimit : udp_answer_limit(edns)};
  RaceKey key{CacheKey{std::move(parsed->name), parsed->qtype, parsed->qclass, edns.has_value()}, source.transport()};

  if (!is_standard_query(*parsed)) {
    if (!context.races->admit_unshared()) {
      refuse(context, query, *parsed, source);
      return;
    }
    std::vector<Asker> asker;
    asker.push_back(make_asker(client, source));
    spawn_race(context, std::move(key), query, RaceKind::Unshared, std::move(asker));
    return;
  }

  const auto now = CacheClock::now();
  if (auto hit = context.resolver->cache->get(key.key, now)) {
    cached_answer_for_client(*hit->entry, hit->stale, now, client, scratch);
    source.send(scratch);
    if (hit->stale) {
      // A refresh asks over UDP whichever way the client came, and goes on over TCP when that is cut short.
      key.transport = Transport::Udp;
      if (context.races->admit_refresh(key))
        spawn_race(context, std::move(key), query, RaceKind::Refresh);
    }
    return;
  }

  switch (context.races->admit(key, make_asker(client, source))) {
    case InFlightRaces::Admission::Start: spawn_race(context, std::move(key), query, RaceKind::Miss); break;
    case InFlightRaces::Admission::Joined: break;
    case InFlightRaces::Admission::Full: refuse(context, query, *parsed, source); break;
  }
}

asio::awaitable<void> handle_dns_query(QueryContext context, RaceKey key, Bytes query, RaceKind kind,
                                       std::vector<Asker> unshared_asker) {
  RaceEnd end(context.races, key, kind, std::move(unshared_asker));
  const Resolver& resolver = *context.resolver;
  auto resolved = co_await resolve_upstreams(resolver.upstreams, resolver.timeout, query, key.key, key.transport);
  // A refresh has no client that would retry over TCP, so it does so itself when the answer did not fit.
  if (kind == RaceKind::Refresh && key.transport == Transport::Udp && resolved.has_value() && !resolved->failure &&
      is_truncated(read_u16(resolved->response, 2))) {
    resolved = co_await resolve_upstreams(resolver.upstreams, resolver.timeout, query, key.key, Transport::Tcp);
  }
  if (!resolved.has_value()) {
    for (auto& asker : end.take()) {
      log_failure(asker.client, resolved.error());
      asker.reply(std::nullopt);
    }
    co_return;
  }

  Bytes response = std::move(resolved->response);
  auto answers = parse_answers(response);  // readable: the race accepts nothing else
  if (!resolved->failure && answers.has_value()) {
    if (kind != RaceKind::Refresh) {
      auto addresses = answer_ipv4_addresses(*answers);
      if (addresses.size() > kMaxProbedAddresses)
        addresses.resize(kMaxProbedAddresses);
      if (addresses.size() >= 2)
        prefer_a_record(response, co_await fastest_address(std::move(addresses), context.probe));
    }
    // A truncated answer is incomplete; stored before the askers are let go, so a query that comes after
    // them finds it in the cache rather than starting a race of its own.
    if (kind != RaceKind::Unshared && !is_truncated(read_u16(response, 2)))
      resolver.cache->insert(key.key, CacheEntry(response, answer_ttl(*answers)));
  }
  Bytes answer;
  for (auto& asker : end.take()) {
    answer_for_client(response, asker.shape(), answer);
    asker.reply(answer);
  }
}

}  // namespace qv::smartdns
