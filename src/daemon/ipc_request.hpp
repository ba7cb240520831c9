#pragma once
// The request record on the daemon's pipe: one JSON value per line, tagged by "cmd". A request is either an
// object ({"cmd":"SET_DNS","enabled":true}, keys in any order) or an array with the tag first and the
// payload values by position (["SET_DNS",true]).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qv::daemon {

struct IpcParseError {
  std::string description;

  using formatted_by_message = void;
  std::string message() const { return description; }
  bool operator==(const IpcParseError&) const = default;
};

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
struct SetDns {
  bool enabled = false;
  bool operator==(const SetDns&) const = default;
};
struct SetOptimization {
  bool enabled = false;
  bool operator==(const SetOptimization&) const = default;
};
struct SyncRoutes {
  std::vector<asio::ip::address_v4> ips;  // parsed strictly; route commands render these, never the request text
  bool operator==(const SyncRoutes&) const = default;
};
struct SyncGamePorts {
  std::vector<std::uint16_t> ports;
  bool operator==(const SyncGamePorts&) const = default;
};
struct SyncGamePids {
  std::vector<std::uint32_t> pids;
  bool operator==(const SyncGamePids&) const = default;
};
struct SamplePorts {
  std::vector<std::uint16_t> ports;
  bool operator==(const SamplePorts&) const = default;
};

// In the order of their tags' indexes 0 to 7.
using IpcCommand =
    std::variant<Ping, Status, SetDns, SetOptimization, SyncRoutes, SyncGamePorts, SyncGamePids, SamplePorts>;

inline constexpr std::string_view kIpcTags[] = {"PING",        "STATUS",          "SET_DNS",        "SET_OPTIMIZATION",
                                                "SYNC_ROUTES", "SYNC_GAME_PORTS", "SYNC_GAME_PIDS", "SAMPLE_PORTS"};

struct IpcRequest {
  IpcCommand command;

  // One request line, without its line ending.
  static Result<IpcRequest, IpcParseError> deserialize(std::string_view line);
  bool operator==(const IpcRequest&) const = default;
};

// The index of a tag (exact, case-sensitive), or the unknown-variant error listing the eight tags.
Result<std::size_t, IpcParseError> ipc_request_variant_from_str(std::string_view tag);

// What follows the tag: the other keys of the object form (each key with how often it occurred), or the
// further elements of the array form.
struct IpcPayload {
  bool array_form = false;
  nlohmann::json members;  // object form: the last value of each key (null while there is none)
  std::map<std::string, std::size_t, std::less<>> key_counts;
  std::vector<nlohmann::json> elements;  // array form
};

// The readers of the six variants that carry a payload; each reads its one key.
Result<SetDns, IpcParseError> deserialize_set_dns(const IpcPayload& payload);
Result<SetOptimization, IpcParseError> deserialize_set_optimization(const IpcPayload& payload);
Result<SyncRoutes, IpcParseError> deserialize_sync_routes(const IpcPayload& payload);
Result<SyncGamePorts, IpcParseError> deserialize_sync_game_ports(const IpcPayload& payload);
Result<SyncGamePids, IpcParseError> deserialize_sync_game_pids(const IpcPayload& payload);
Result<SamplePorts, IpcParseError> deserialize_sample_ports(const IpcPayload& payload);

}  // namespace qv::daemon
