#pragma once
// Finds out, as fast as possible, what the upstream resolvers answer to a client's query: the query goes to
// every upstream at once and the first readable answer that does not point a public name at a private
// address wins (a defence against DNS rebinding).

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "smartdns/answer_cache.hpp"
#include "smartdns/dns_proto.hpp"

namespace qv::smartdns {

using Endpoints = std::vector<asio::ip::udp::endpoint>;
using Bytes = std::vector<std::uint8_t>;

struct ResolverError {
  enum class Kind { AllFailed, Io, Protocol, AntiRebinding };
  Kind kind;
  std::error_code io;   // Io
  DnsError protocol{};  // Protocol

  explicit ResolverError(Kind k) : kind(k) {}
  explicit ResolverError(std::error_code code) : kind(Kind::Io), io(code) {}
  ResolverError(DnsError dns) : kind(Kind::Protocol), protocol(dns) {}  // a codec error met by the resolver
  using formatted_by_message = void;
  std::string message() const;
};

inline constexpr std::chrono::nanoseconds kExchangeTimeout = std::chrono::milliseconds(1500);

class CommandRunner;

// The PC's own DNS servers (port 53) from the output of `netsh interface ipv4 show dnsservers`, loopback and
// unspecified addresses left out, each once, in order of appearance.
Endpoints parse_system_dns_servers(std::string_view netsh_output);
// Runs netsh through `runner`; nothing when it cannot be started.
Endpoints system_dns_servers(const CommandRunner& runner);

// The PC's servers first, then `upstreams` or, when none are given, the six public resolvers; each once.
struct UpstreamPlan {
  Endpoints upstreams;
  std::chrono::nanoseconds timeout;
};
UpstreamPlan build_upstreams(const Endpoints& system_servers, const std::optional<Endpoints>& upstreams);

struct Resolver {
  // `system_servers` are the PC's own resolvers (system_dns_servers); tests pass none.
  explicit Resolver(const Endpoints& system_servers, const std::optional<Endpoints>& upstreams = std::nullopt);

  Endpoints upstreams;
  std::chrono::nanoseconds timeout;
  std::shared_ptr<DnsCache> cache;
  bool block_aaaa = true;
};

// True for a response the race accepts for `key`: readable answers, a response code that is not FORMERR,
// SERVFAIL, NOTIMP or REFUSED (NOERROR and NXDOMAIN are answers), and for a public name no A record with a
// private address.
bool accept_response(ByteView response, const CacheKey& key);

// Sends `query` to every upstream at once and returns the first accepted response; the other exchanges
// are aborted. Runs its exchanges on the caller's executor, which must be a strand.
asio::awaitable<Result<Bytes, ResolverError>> resolve_upstreams(Endpoints upstreams, std::chrono::nanoseconds timeout,
                                                                Bytes query, CacheKey key);

// One query to one upstream. Only a datagram from the upstream with QR set and the query's ID and question
// counts as its response; anything else is ignored and the exchange keeps waiting until `timeout`.
asio::awaitable<Result<Bytes, ResolverError>> exchange_udp(asio::ip::udp::endpoint upstream, Bytes query,
                                                           std::chrono::nanoseconds timeout);

}  // namespace qv::smartdns
