#pragma once
// Finds out, as fast as possible, what the upstream resolvers answer to a client's query: the query goes to
// every upstream at once and the first readable answer that does not point a public name at a private
// address wins (a defence against DNS rebinding). When none wins but an upstream answered with a failure,
// that failure is the answer, so the client hears at once what went wrong instead of waiting in silence.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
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

// True for a readable response whose response code is FORMERR, SERVFAIL, NOTIMP or REFUSED: an upstream
// that could not or would not answer.
bool is_failure_response(ByteView response);

// True for a response the race accepts for `key`: readable answers, a response code that is not a failure
// (NOERROR and NXDOMAIN are answers), and for a public name no A record with a private address.
bool accept_response(ByteView response, const CacheKey& key);

enum class Transport { Udp, Tcp };

struct UpstreamAnswer {
  Bytes response;
  // A failure response passed on because no upstream gave an acceptable one; it must not be cached.
  bool failure = false;
};

// Sends `query` to every upstream at once (over `transport`, to the same address and port) and returns the
// first accepted response, or else the first failure response; the other exchanges are aborted. AllFailed
// when no upstream answered either way.
asio::awaitable<Result<UpstreamAnswer, ResolverError>> resolve_upstreams(Endpoints upstreams,
                                                                         std::chrono::nanoseconds timeout, Bytes query,
                                                                         CacheKey key,
                                                                         Transport transport = Transport::Udp);

// One query to one upstream. Only a datagram from the upstream with QR set and the query's ID and question
// counts as its response; anything else is ignored and the exchange keeps waiting until `timeout`.
asio::awaitable<Result<Bytes, ResolverError>> exchange_udp(asio::ip::udp::endpoint upstream, Bytes query,
                                                           std::chrono::nanoseconds timeout);

// The same over one TCP connection to the upstream's address and port; `timeout` covers the connection,
// the query and its response.
asio::awaitable<Result<Bytes, ResolverError>> exchange_tcp(asio::ip::tcp::endpoint upstream, Bytes query,
                                                           std::chrono::nanoseconds timeout);

}  // namespace qv::smartdns
