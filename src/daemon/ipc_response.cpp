/*
 * Converts a client snapshot into the statistics of a reply and writes replies as JSON text.
 * MultipathStats::from does the unit conversion once, so serialize() only copies fields. Both
 * writers use ordered_json, which keeps insertion order: the order of the assignments is the key
 * order the client sees. IpcResponse::serialize wraps serialize_into, which lets a caller reuse
 * one buffer.
 */
#include "daemon/ipc_response.hpp"

#include "common/endpoint_text.hpp"

namespace qv::daemon {
namespace {

double to_ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }
std::string route_name(bool is_b) { return std::string(1, is_b ? 'B' : 'A'); }

}  // namespace

MultipathStats MultipathStats::from(const client::MultipathSnapshot& snapshot, const asio::ip::udp::endpoint& route_a,
                                    const asio::ip::udp::endpoint& route_b, std::uint64_t direct_rtt_us, bool bypass) {
  MultipathStats stats;
  stats.route_a = endpoint_text(route_a);
  stats.route_b = endpoint_text(route_b);
  stats.rtt_a_ms = to_ms(snapshot.rtt_a_us);
  stats.rtt_b_ms = to_ms(snapshot.rtt_b_us);
  stats.rx_count_a = snapshot.rx_count_a;
  stats.rx_count_b = snapshot.rx_count_b;
  stats.jitter_a_ms = to_ms(snapshot.jitter_a_us);
  stats.jitter_b_ms = to_ms(snapshot.jitter_b_us);
  // Per mille to percent: 25 becomes 2.5.
  stats.loss_a_pct = static_cast<double>(snapshot.loss_a_permille) / 10.0;
  stats.loss_b_pct = static_cast<double>(snapshot.loss_b_permille) / 10.0;
  stats.down_a = snapshot.down_a;
  stats.down_b = snapshot.down_b;
  stats.egress = route_name(snapshot.egress_is_b);
  // Zero leaves the optional empty, so the key is written as null and not as a round trip of 0 ms.
  if (direct_rtt_us != 0) {
    stats.direct_rtt_ms = to_ms(direct_rtt_us);
  }
  stats.primary = route_name(snapshot.primary_is_b);
  stats.duplicating = snapshot.duplicating;
  stats.fec = snapshot.fec;
  stats.bypass = bypass;
  return stats;
}

nlohmann::ordered_json MultipathStats::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The ordered object is stored as a vector; room for all 18 keys spares it from moving entries
  // while it grows.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(18);
  out["route_a"] = route_a;
  out["route_b"] = route_b;
  out["rtt_a_ms"] = rtt_a_ms;
  out["rtt_b_ms"] = rtt_b_ms;
  out["rx_count_a"] = rx_count_a;
  out["rx_count_b"] = rx_count_b;
  out["jitter_a_ms"] = jitter_a_ms;
  out["jitter_b_ms"] = jitter_b_ms;
  out["loss_a_pct"] = loss_a_pct;
  out["loss_b_pct"] = loss_b_pct;
  out["down_a"] = down_a;
  out["down_b"] = down_b;
  out["egress"] = egress;
  out["direct_rtt_ms"] = direct_rtt_ms ? nlohmann::ordered_json(*direct_rtt_ms) : nlohmann::ordered_json(nullptr);
  out["primary"] = primary;
  out["duplicating"] = duplicating;
  out["fec"] = fec;
  out["bypass"] = bypass;
  return out;
}

std::string IpcResponse::serialize() const {
  std::string out;
  serialize_into(out);
  return out;
}

void IpcResponse::serialize_into(std::string& text) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Six is the count with both optional keys present.
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(6);
  out["status"] = status;
  out["is_root"] = is_root;
  out["dns_active"] = dns_active;
  out["optimization_active"] = optimization_active;
  if (message) {
    out["message"] = *message;
  }
  if (multipath_stats) {
    out["multipath_stats"] = multipath_stats->serialize();
  }
  // The writer appends, so the previous reply has to go first.
  text.clear();
  // The writer behind dump(), straight into the caller's buffer, which keeps its capacity between replies.
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(nlohmann::detail::output_adapter<char>(text), ' ');
  // The second false leaves non-ASCII text as UTF-8 instead of escaping it. If this throws, `text`
  // may hold part of a reply and must not be sent.
  writer.dump(out, false, false, 0);
}

}  // namespace qv::daemon
