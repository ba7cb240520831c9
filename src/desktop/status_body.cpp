#include "desktop/status_body.hpp"

#include <algorithm>
#include <cmath>

#include "client/builtin_relays.hpp"

namespace qv::desktop {
namespace {

using nlohmann::json;

// The daemon's statistics keys that are copied into the status as they were received.
constexpr std::string_view kCopiedKeys[] = {"jitter_a_ms", "jitter_b_ms", "loss_a_pct", "loss_b_pct",
                                            "down_a",      "down_b",      "egress",     "direct_rtt_ms",
                                            "primary",     "duplicating", "fec",        "bypass"};

// The "multipath_stats" object of a reply; none when the reply carries none (no tunnel) or failed.
const json* daemon_stats(const Result<json, std::string>& reply) {
  if (!reply || !reply->is_object())
    return nullptr;
  const auto found = reply->find("multipath_stats");
  // Points into `reply`, which must outlive the result. The value may be of any JSON type, so the
  // readers below test for an object themselves.
  return found == reply->end() ? nullptr : &*found;
}

// A key of `object` read as any JSON number; none otherwise.
std::optional<double> number_at(const json* object, std::string_view key) {
  // Taking a null pointer here lets callers write value_or without first checking for statistics.
  if (!object || !object->is_object())
    return std::nullopt;
  const auto found = object->find(key);
  if (found == object->end() || !found->is_number())
    return std::nullopt;
  return found->get<double>();
}

std::string label_at(const json* stats, std::string_view key, std::string_view fallback) {
  if (stats && stats->is_object()) {
    const auto found = stats->find(key);
    if (found != stats->end() && found->is_string())
      return found->get<std::string>();
  }
  return std::string(fallback);
}

// 12.34 becomes 123.4, then 123, then 12.3.
double rounded_to_tenth(double value) { return std::round(value * 10) / 10; }

// The smaller of two values when `both_count` holds for both, else the larger.
double smaller_when(bool both_count, double a, double b) { return both_count ? std::min(a, b) : std::max(a, b); }

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// A path at 0 or below counts as not measured: 20 and 30 give 20, 0 and 30 give 30, and two zeros
// give 0.
double tunnel_round_trip(const Result<json, std::string>& daemon_reply) {
  const json* stats = daemon_stats(daemon_reply);
  if (!stats)
    return 0;
  const double a = number_at(stats, "rtt_a_ms").value_or(0.0);
  const double b = number_at(stats, "rtt_b_ms").value_or(0.0);
  if (a > 0 && b > 0)
    return std::min(a, b);
  return a > 0 ? a : b;
}

json status_body(const StatusFigures& figures, const Result<json, std::string>& daemon_reply) {
  const double o = figures.optimized_ping;
  const double j = figures.jitter_ms;
  const auto l = static_cast<float>(figures.packet_loss_pct);

  std::uint32_t lag = 0;
  if (figures.active_games > 0 && figures.original_ping > figures.optimized_ping)
    lag = static_cast<std::uint32_t>(static_cast<std::uint64_t>(figures.original_ping - figures.optimized_ping) * 100 /
                                     figures.original_ping);

  bool dns_active = false;
  if (daemon_reply && daemon_reply->is_object()) {
    const auto found = daemon_reply->find("dns_active");
    dns_active = found != daemon_reply->end() && found->is_boolean() && found->get<bool>();
  }
  const json* stats = daemon_stats(daemon_reply);
  const double rtt_a = number_at(stats, "rtt_a_ms").value_or(0.0);
  const double rtt_b = number_at(stats, "rtt_b_ms").value_or(0.0);
  json copied = json::object();
  if (stats && stats->is_object()) {
    for (std::string_view key : kCopiedKeys) {
      const auto found = stats->find(key);
      if (found != stats->end())
        copied[std::string(key)] = *found;
    }
  }

  double x = o;
  double y = j;
  double z = l;
  if (!copied.empty()) {
    if (rtt_a > 0 && rtt_b > 0)
      x = std::min(rtt_a, rtt_b);
    else if (rtt_a > 0)
      x = rtt_a;
    else if (rtt_b > 0)
      x = rtt_b;
    const double ja = number_at(&copied, "jitter_a_ms").value_or(j);
    const double jb = number_at(&copied, "jitter_b_ms").value_or(j);
    y = smaller_when(ja > 0 && jb > 0, ja, jb);
    const double la = number_at(&copied, "loss_a_pct").value_or(l);
    const double lb = number_at(&copied, "loss_b_pct").value_or(l);
    z = smaller_when(la >= 0 && lb >= 0, la, lb);
  }
  if (figures.ix_ptt_rtt_ms != 0)
    x = figures.ix_ptt_rtt_ms;

  json body = {
      {"active_games", figures.active_games},
      {"baseline_history", figures.baseline_history},
      {"baseline_ping", figures.original_ping},
      {"connected", true},
      {"detection_enabled", figures.detection_enabled},
      {"dns_gain", lag},
      {"ix_jitter_ms", rounded_to_tenth(y)},
      {"ix_loss_pct", rounded_to_tenth(z)},
      {"ix_ptt_rtt_ms", figures.ix_ptt_rtt_ms},
      {"ix_rtt_ms", rounded_to_tenth(x)},
      {"jitter_reduction", figures.jitter_ms},
      {"lag_reduction", lag},
      {"local_gw_ip", text_or_null(figures.local_gw_ip)},
      {"local_rtt_ms", figures.local_rtt_ms},
      {"optimized_history", figures.optimized_history},
      {"packet_loss", static_cast<double>(l)},
      {"provider_ip", text_or_null(figures.provider_ip)},
      {"provider_rtt_ms", figures.provider_rtt_ms},
      {"relay_ping", figures.optimized_ping},
      {"route_a", label_at(stats, "route_a", client::kBuiltinRelayA.label())},
      {"route_b", label_at(stats, "route_b", client::kBuiltinRelayB.label())},
      {"rtt_a_ms", rounded_to_tenth(rtt_a)},
      {"rtt_b_ms", rounded_to_tenth(rtt_b)},
      {"smartdns_active", dns_active},
      {"smartdns_ping", 0},
      {"tunnel_up", !copied.empty()},
  };
  body.update(copied);
  return body;
}

}  // namespace qv::desktop
