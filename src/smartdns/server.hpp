#pragma once
// The local DNS forwarder: a UDP service that answers every query on its own task. AAAA queries get an
// empty answer at once; everything else comes from the answer cache or the upstream race, with the address
// that accepts a TCP connection fastest moved into the first A record.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "common/result.hpp"
#include "smartdns/resolver.hpp"

namespace qv::smartdns {

inline constexpr const char* kServerTarget = "quorvantelis_smartdns::server";

// How the fastest address of an answer is found: a TCP connection to the first port, then to the second.
struct ProbeSettings {
  std::uint16_t first_port = 443;
  std::chrono::milliseconds first_limit{40};
  std::uint16_t second_port = 80;
  std::chrono::milliseconds second_limit{30};
};

inline constexpr std::uint32_t kUnreachableMs = 9999;

struct SmartDnsServer {
  SmartDnsServer(asio::ip::udp::endpoint listen, const Endpoints& system_servers,
                 const std::optional<Endpoints>& upstreams = std::nullopt, ProbeSettings probes = {});

  asio::ip::udp::endpoint listen_addr;
  std::shared_ptr<Resolver> resolver;
  ProbeSettings probe;
};

// A UDP socket bound to `listen` for run_smartdns_server.
Result<asio::ip::udp::socket, std::error_code> bind_smartdns_socket(asio::any_io_executor executor,
                                                                    const asio::ip::udp::endpoint& listen);

// Serves queries until the task is aborted. Unreadable queries, AAAA queries and cache hits are answered on
// the receive loop itself; every other query gets a task of its own (handle_dns_query), which finishes on
// its own after an abort: query tasks run on strands of the socket's executor, so bind the socket with the
// io_context's executor, not with one that an abort of the server task would stop.
asio::awaitable<void> run_smartdns_server(SmartDnsServer server, asio::ip::udp::socket socket);

// The task of one query the cache cannot answer: the upstream race, the fastest-address probe, the cache.
// Runs on a strand.
asio::awaitable<void> handle_dns_query(std::weak_ptr<asio::ip::udp::socket> socket, std::shared_ptr<Resolver> resolver,
                                       ProbeSettings probe, Bytes query, DnsQuery parsed,
                                       asio::ip::udp::endpoint client);

// Fetches a fresh copy of a stale entry and stores it as the upstream sent it. Runs on a strand.
asio::awaitable<void> refresh_cache_entry(Endpoints upstreams, std::chrono::nanoseconds timeout,
                                          std::shared_ptr<DnsCache> cache, Bytes query, CacheKey key);

// Milliseconds until a TCP connection to the address opened (first port, then second), or kUnreachableMs.
asio::awaitable<std::pair<asio::ip::address_v4, std::uint32_t>> probe_latency(asio::ip::address_v4 address,
                                                                              ProbeSettings probe);

// The answer to an AAAA query: its header and first question, flags 0x8180, counts 1, 0, 0, 0.
Bytes empty_aaaa_answer(ByteView query, const DnsQuery& parsed);

// The TTL an answer is cached for: the smallest TTL of its records, 60 s without records.
std::uint32_t answer_ttl(const std::vector<DnsRecord>& answers);

}  // namespace qv::smartdns
