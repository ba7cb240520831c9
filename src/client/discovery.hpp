#pragma once
// Reading a DNS TXT record over plain DNS/UDP straight from public resolvers (bypassing the PC's own
// resolver settings), and the readers of the relay record: its `nodes=` item as relay endpoints and its
// `key=` item as the relays' 32-byte public key.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "common/result.hpp"
#include "proto/secret_key.hpp"

namespace qv::client {

struct DiscoveryError {
  struct ResolveFailed {
    std::string name;
    std::string reason;
    bool operator==(const ResolveFailed&) const = default;
  };
  struct InvalidPayload {
    std::string name;
    bool operator==(const InvalidPayload&) const = default;
  };
  struct NoActiveNodes {
    bool operator==(const NoActiveNodes&) const = default;
  };
  using Kind = std::variant<ResolveFailed, InvalidPayload, NoActiveNodes>;
  Kind kind;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(kind);
  }
  using formatted_by_message = void;
  std::string message() const;
  bool operator==(const DiscoveryError&) const = default;
};

// Where and how long a TXT query asks. Tests point the resolvers at a loopback fake.
struct TxtLookup {
  // 1.1.1.1, 8.8.8.8, 9.9.9.9, 156.154.132.200, 156.154.133.200, port 53, tried in this order.
  static std::vector<asio::ip::udp::endpoint> public_resolvers();

  std::vector<asio::ip::udp::endpoint> resolvers = public_resolvers();
  std::chrono::milliseconds answer_limit{1500};  // per resolver
};

// The first character-string of the first usable TXT record for `name`, asking one resolver after the
// other; only the last resolver's failure survives, inside the final ResolveFailed.
asio::awaitable<Result<std::string, DiscoveryError>> query_txt_record(std::string name, TxtLookup lookup = {});

// The endpoints of the record's nodes= item, each resolved by the system's host lookup, without repeats.
asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, DiscoveryError>> discover_relay_nodes(
    std::string name, TxtLookup lookup = {});

// The record's key= item as 32 bytes; nothing for a missing record, item or malformed key. Logs nothing.
asio::awaitable<std::optional<proto::Key>> discover_relay_key(std::string name, TxtLookup lookup = {});

}  // namespace qv::client
