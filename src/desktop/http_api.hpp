#pragma once
// The JSON API the page reads and changes the system through. Each handler takes the request text and
// the shared handles and yields its answer; the route table of the local server picks the handler.

#include <atomic>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "desktop/http_answer.hpp"
#include "desktop/http_routes.hpp"
#include "desktop/ipc_client.hpp"
#include "desktop/latency_metrics.hpp"
#include "desktop/scanner.hpp"

namespace qv::desktop {

// What every connection of the local server is given; shared with the rest of the program.
struct ApiHandles {
  std::shared_ptr<LatencyMetrics> metrics;
  std::shared_ptr<std::atomic<bool>> detection_enabled;
  std::shared_ptr<GameScanner> registry;
  std::shared_ptr<const IpcClient> ipc;
  std::shared_ptr<const std::string> probe_host;
};

// The game list as JSON text, or "[]" when it cannot be written (text that is not UTF-8).
std::string games_json_or_empty(const std::vector<GameStatus>& games);

// The answer of an /api/ route; NotFound and the asset routes are not handled here.
asio::awaitable<HttpAnswer> answer_api(Route route, const ApiHandles& handles, const std::string& request_text);

}  // namespace qv::desktop
