/*
 * Answers the API routes: answer_api switches on the route, takes its parameter from the request
 * text and acts on the shared handles. The status, daemon and DNS routes also wait for a reply
 * over the daemon's pipe. A failed exchange there still yields a 200 answer with a JSON body.
 * Metrics, registry and detection flag are shared with other connections, which may run during a
 * co_await, so values read before and after one can belong to different moments.
 */
#include "desktop/http_api.hpp"

#include "desktop/http_request.hpp"
#include "desktop/status_body.hpp"

namespace qv::desktop {
namespace {

using nlohmann::json;

float loss_of(std::uint32_t packet_loss_pct) { return static_cast<float>(packet_loss_pct); }

// While detection is off the registry is not scanned, and the games route then answers [].
std::vector<GameStatus> scan_if_detecting(const ApiHandles& handles, bool detecting) {
  if (!detecting)
    return {};
  const LatencyMetrics& metrics = *handles.metrics;
  return handles.registry->scan(metrics.original_ping(), metrics.optimized_ping(), metrics.jitter_ms(),
                                loss_of(metrics.packet_loss_pct()));
}

// Compact JSON; an empty text should the writing fail (a daemon text that is not UTF-8).
std::string compact(const json& value) {
  // The exception must not leave the handler, or the client would get no answer; this way it gets
  // a 200 with Content-Length: 0.
  try {
    return value.dump();
  } catch (const json::exception&) { return {}; }
}

// Built outside the coroutines: g++ 12 miscompiles string literals in a braced JSON inside co_await.
json status_request() { return json{{"cmd", "STATUS"}}; }

HttpAnswer json_answer(std::string_view type, const json& body) { return text_answer(type, compact(body)); }

asio::awaitable<HttpAnswer> status(const ApiHandles& handles) {
  LatencyMetrics& metrics = *handles.metrics;
  // Pings, jitter and loss are read once and serve both the scan and the answer, so the two rest
  // on the same numbers.
  StatusFigures figures;
  figures.optimized_ping = metrics.optimized_ping();
  figures.original_ping = metrics.original_ping();
  figures.jitter_ms = metrics.jitter_ms();
  figures.packet_loss_pct = metrics.packet_loss_pct();
  figures.detection_enabled = handles.detection_enabled->load();
  if (figures.detection_enabled) {
    const auto games = handles.registry->scan(figures.original_ping, figures.optimized_ping, figures.jitter_ms,
                                              loss_of(figures.packet_loss_pct));
    figures.active_games = static_cast<std::uint32_t>(std::count_if(games.begin(), games.end(), is_active_game));
  }
  std::tie(figures.baseline_history, figures.optimized_history) = metrics.histories();

  const auto reply = co_await ipc_request_with_timeout(handles.ipc, status_request());
  // A zero or negative figure is not recorded as a measurement.
  if (const double tunnel = tunnel_round_trip(reply); tunnel > 0)
    metrics.record_tunnel_rtt(tunnel);

  // These are read after the exchange with the daemon, which may take up to its 1500 ms timeout,
  // so they are newer than the pings above.
  figures.local_rtt_ms = metrics.local_rtt_ms();
  figures.provider_rtt_ms = metrics.provider_rtt_ms();
  figures.ix_ptt_rtt_ms = metrics.ix_ptt_rtt_ms();
  figures.local_gw_ip = metrics.local_gw_ip();
  figures.provider_ip = metrics.provider_ip();
  co_return json_answer(kJsonUtf8, status_body(figures, reply));
}

asio::awaitable<HttpAnswer> daemon(const ApiHandles& handles) {
  // Without a pipe the answer comes at once and names the pipe looked for. The daemon can still
  // vanish after this test, so the exchange below has its own failure answer.
  if (!daemon_pipe_present(*handles.ipc))
    co_return json_answer(kJson, json{{"connected", false}, {"socket", handles.ipc->pipe_name()}});
  const auto reply = co_await ipc_request_with_timeout(handles.ipc, status_request());
  if (!reply)
    co_return json_answer(kJson, json{{"connected", false}, {"error", reply.error()}});
  co_return json_answer(kJson, *reply);
}

asio::awaitable<HttpAnswer> dns(const ApiHandles& handles, bool enabled) {
  // A named variable keeps this braced JSON out of the co_await expression, for the reason given
  // at status_request.
  json request = {{"cmd", "SET_DNS"}, {"enabled", enabled}};
  const auto reply = co_await ipc_request_with_timeout(handles.ipc, std::move(request));
  if (!reply)
    co_return json_answer(kJson, json{{"error", reply.error()}, {"status", "offline"}});
  co_return json_answer(kJson, *reply);
}

}  // namespace

std::string games_json_or_empty(const std::vector<GameStatus>& games) {
  // The ordered type keeps each game's keys in the order they were inserted; plain json would sort
  // them. The array is written as a whole, so one bad text costs the entire list.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const GameStatus& game : games)
    list.push_back(game_status_json(game));
  try {
    return list.dump();
  } catch (const nlohmann::ordered_json::exception&) { return "[]"; }
}

asio::awaitable<HttpAnswer> answer_api(Route route, const ApiHandles& handles, const std::string& request_text) {
  switch (route) {
    case Route::Status: co_return co_await status(handles);
    case Route::Games:
      co_return text_answer(kJsonUtf8,
                            games_json_or_empty(scan_if_detecting(handles, handles.detection_enabled->load())));
    case Route::AcceptGame:
    case Route::IgnoreGame:
    case Route::ToggleGame: {
      // A missing or empty id changes nothing, yet the client still gets ok.
      if (const auto id = find_id_param(request_text)) {
        if (route == Route::AcceptGame)
          handles.registry->accept(*id);
        else if (route == Route::IgnoreGame)
          handles.registry->ignore(*id);
        else
          handles.registry->toggle(*id);
      }
      co_return ok_answer();
    }
    case Route::Detection: {
      const bool enabled = !query_disables(request_text);
      // Probing is asked for before the flag turns on, so no other request sees detection enabled
      // ahead of it. This runs on every enabling request, even if detection was on already;
      // disabling leaves the probing alone.
      if (enabled)
        handles.metrics->start_probing(*handles.probe_host);
      handles.detection_enabled->exchange(enabled);
      co_return json_answer(kJson, json{{"detection_enabled", enabled}, {"status", "ok"}});
    }
    case Route::GetSmartBypass:
      co_return json_answer(kJson, json{{"enabled", handles.registry->smart_bypass_enabled().load()}});
    case Route::SetSmartBypass: {
      const bool enabled = !query_disables(request_text);
      handles.registry->smart_bypass_enabled().exchange(enabled);
      // Saving comes after the exchange, so the new value is already in place.
      handles.registry->save_choices();
      co_return json_answer(kJson, json{{"enabled", enabled}, {"status", "ok"}});
    }
    case Route::Dns: co_return co_await dns(handles, !query_disables(request_text));
    case Route::Daemon: co_return co_await daemon(handles);
    default: co_return not_found_answer();
  }
}

}  // namespace qv::desktop
