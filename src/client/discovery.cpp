#include "client/discovery.hpp"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/relay_endpoint.hpp"
#include "client/relay_record.hpp"
#include "client/txt_message.hpp"
#include "common/async/abortable_executor.hpp"
#include "common/async/select.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "platform/os_error.hpp"
#include "proto/crypto.hpp"

namespace qv::client {
namespace {

using asio::ip::udp;

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Render {
  std::string operator()(const DiscoveryError::ResolveFailed& e) const {
    return fmt::format("Failed to resolve dynamic discovery DNS record for {}: {}", e.name, e.reason);
  }
  std::string operator()(const DiscoveryError::InvalidPayload& e) const {
    return fmt::format("Invalid TXT record payload format for {}", e.name);
  }
  std::string operator()(const DiscoveryError::NoActiveNodes&) const {
    return "No active nodes found in discovery record";
  }
};

std::uint16_t random_query_id() {
  std::array<std::uint8_t, 2> bytes{};
  proto::crypto::random_bytes(bytes, "Failed to get system randomness for a DNS query id");
  // The first byte is the high one: 0x12 and 0x34 give 0x1234.
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// One resolver's answer: the record's text, or the reason this resolver failed.
asio::awaitable<Result<std::string, std::string>> ask_resolver(const std::string& name, const udp::endpoint& resolver,
                                                               std::chrono::milliseconds limit) {
  udp::socket socket(async::base_executor(co_await asio::this_coro::executor));
  // The local endpoint must be of the resolver's address family, or the connect fails; port 0 lets
  // the system pick a free port for this query.
  const udp::endpoint local(resolver.address().is_v6() ? udp::v6() : udp::v4(), 0);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is tested below.
  if (!ec)
    socket.bind(local, ec);
  if (!ec)
    socket.connect(resolver, ec);  // only the resolver's datagrams reach this socket
  if (ec) {
    co_return qv::err(os_error_text(ec));
  }
  // Kept until the function returns, because every datagram received is compared with it.
  const auto query = build_txt_query(name, random_query_id());
  if (!query) {
    co_return qv::err(std::string("Invalid DNS name"));
  }
  if (auto [send_error, sent] = co_await socket.async_send(asio::buffer(*query), kAsTuple); send_error) {
    co_return qv::err(os_error_text(send_error));
  }
  // Fixed once, before the loop, so stray datagrams cannot stretch the wait: with a limit of 1500
  // ms, one that arrives after 1400 ms leaves 100 ms for the real answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<std::uint8_t, 1500> buffer{};
  for (;;) {
    auto received = co_await async::until(socket.async_receive(asio::buffer(buffer), kAsTuple), deadline);
    if (!received) {
      co_return qv::err(std::string("Timeout"));
    }
    const auto [receive_error, length] = *received;
    if (receive_error) {
      co_return qv::err(os_error_text(receive_error));
    }
    const std::span<const std::uint8_t> answer(buffer.data(), length);
    // Anything else that reaches the port (a late answer to an earlier query, a forgery) is passed over;
    // the wait goes on to the same deadline.
    if (!answers_query(answer, *query)) {
      continue;
    }
    // A refusal ends the wait for this resolver at once instead of running to the deadline; the
    // caller then tries the next one.
    if (const std::uint8_t rcode = response_code(answer); rcode != 0) {
      co_return qv::err(fmt::format("DNS server answered with response code {}", rcode));
    }
    co_return read_txt_answer(answer);
  }
}

}  // namespace

std::string DiscoveryError::message() const { return std::visit(Render{}, kind); }

std::vector<udp::endpoint> TxtLookup::public_resolvers() {
  std::vector<udp::endpoint> resolvers;
  for (const std::array<unsigned char, 4> address : {std::array<unsigned char, 4>{1, 1, 1, 1},
                                                     {8, 8, 8, 8},
                                                     {9, 9, 9, 9},
                                                     {156, 154, 132, 200},
                                                     {156, 154, 133, 200}}) {
    resolvers.emplace_back(asio::ip::address_v4(address), 53);
  }
  return resolvers;
}

asio::awaitable<Result<std::string, DiscoveryError>> query_txt_record(std::string name, TxtLookup lookup) {
  // Reported only when the resolver list is empty, since each resolver that fails overwrites it.
  std::string last_error = "No resolvers responded";
  for (const udp::endpoint& resolver : lookup.resolvers) {
    // ask_resolver takes references, which stay valid because this coroutine's frame owns name and
    // lookup and awaits the call right here.
    auto answer = co_await ask_resolver(name, resolver, lookup.answer_limit);
    if (answer) {
      co_return std::move(*answer);
    }
    // Stores the whole message, not just the reason, so the final error nests it: "Failed to
    // resolve ... for x: Failed to resolve ... for x: Timeout".
    last_error = DiscoveryError{DiscoveryError::ResolveFailed{name, answer.error()}}.message();
  }
  co_return qv::err(DiscoveryError{DiscoveryError::ResolveFailed{name, last_error}});
}

asio::awaitable<Result<std::vector<udp::endpoint>, DiscoveryError>> discover_relay_nodes(std::string name,
                                                                                         TxtLookup lookup) {
  auto record = co_await query_txt_record(name, std::move(lookup));
  if (!record) {
    co_return qv::err(std::move(record.error()));
  }
  const auto parts = relay_node_parts(*record);
  if (!parts) {
    co_return qv::err(DiscoveryError{DiscoveryError::InvalidPayload{name}});
  }
  std::vector<udp::endpoint> nodes;
  for (const std::string& part : *parts) {
    auto resolved = co_await resolve_host_and_port(part);
    if (!resolved) {
      QV_WARN(kDiscoveryLogTarget, "Failed to resolve relay endpoint {}: {}", part, resolved.error());
      continue;
    }
    for (const udp::endpoint& endpoint : *resolved) {
      if (std::find(nodes.begin(), nodes.end(), endpoint) == nodes.end()) {
        nodes.push_back(endpoint);
      }
    }
  }
  if (nodes.empty()) {
    co_return qv::err(DiscoveryError{DiscoveryError::NoActiveNodes{}});
  }
  co_return nodes;
}

asio::awaitable<std::optional<proto::Key>> discover_relay_key(std::string name, TxtLookup lookup) {
  const auto record = co_await query_txt_record(std::move(name), std::move(lookup));
  // The reason for a failed lookup is dropped here; the caller sees the same empty result as for a
  // record without a usable key.
  if (!record) {
    co_return std::nullopt;
  }
  co_return relay_key_from_record(*record);
}

}  // namespace qv::client
