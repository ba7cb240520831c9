/*
 * Joins routes, assets and API into the handler that serve_http calls for each accepted head. The
 * route is matched once; assets are tried first, and what they do not cover goes to answer_api.
 */
#include "desktop/interface_server.hpp"

#include <utility>

#include "desktop/asset_answers.hpp"

namespace qv::desktop {

asio::awaitable<HttpAnswer> answer_request(const ApiHandles& handles, std::string request_text) {
  const Route route = match_route(request_text);
  if (route == Route::NotFound)
    co_return not_found_answer();
  if (auto asset = asset_answer(route))
    co_return std::move(*asset);
  co_return co_await answer_api(route, handles, request_text);
}

asio::awaitable<void> run_http_server(asio::ip::tcp::acceptor listener,
                                      std::shared_ptr<const std::atomic<bool>> is_running, ApiHandles handles,
                                      HttpServerLimits limits) {
  // The lambda owns the handles and answer_request only refers to them, so the handler must live
  // until the answer is ready; each connection's shared pointer sees to that.
  auto handler = [handles = std::move(handles)](std::string text) { return answer_request(handles, std::move(text)); };
  co_await serve_http(std::move(listener), std::move(is_running), std::move(handler), limits);
}

}  // namespace qv::desktop
