#include "desktop/ipc_client.hpp"

#include <array>
#include <chrono>
#include <optional>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "platform/os_error.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr int kBusyRetries = 5;
constexpr auto kBusyWait = 30ms;
constexpr std::size_t kReadChunk = 8192;
constexpr auto kPresenceWait = 20ms;

std::chrono::milliseconds timeout_for(const nlohmann::json& request) {
  if (request.is_object()) {
    const auto cmd = request.find("cmd");
    if (cmd != request.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "SAMPLE_PORTS") {
      return 6000ms;
    }
  }
  return 1500ms;
}

const std::string kNoResponse = "No response from daemon";

// The first line of the reply without its line feed (and a carriage return before it), or nothing when
// no byte came or the read failed.
asio::awaitable<std::optional<std::string>> read_line(platform::PipeConnection& connection) {
  std::string line;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    auto [error, got] = co_await connection.read_some(buffer);
    const std::string_view chunk(buffer.data(), got);
    if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
      line.append(chunk.substr(0, end));
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      co_return line;
    }
    line.append(chunk);
    if (error == asio::error::eof) {
      co_return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    }
    if (error) {
      co_return std::nullopt;
    }
  }
}

}  // namespace

IpcClient::IpcClient(std::string pipe_name) : IpcClient(std::move(pipe_name), platform::open_local_pipe) {}

IpcClient::IpcClient(std::string pipe_name, PipeOpener opener)
    : pipe_name_(std::move(pipe_name)), opener_(std::move(opener)) {}

asio::awaitable<IpcResult> send_ipc_request(const IpcClient& client, const nlohmann::json& request) {
  const auto executor = co_await asio::this_coro::executor;
  int busy = 0;
  std::unique_ptr<platform::PipeConnection> connection;
  for (;;) {
    auto opened = client.opener()(executor, client.pipe_name());
    if (opened) {
      connection = std::move(*opened);
      break;
    }
    if (opened.error().busy && busy < kBusyRetries) {
      ++busy;
      asio::steady_timer pause(executor, kBusyWait);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    co_return err(fmt::format("Daemon Named Pipe error ({}): {}", quoted_path(client.pipe_name()), opened.error()));
  }

  std::string bytes;
  try {
    bytes = request.dump();
  } catch (const nlohmann::json::exception& failure) { co_return err(std::string(failure.what())); }
  bytes.push_back('\n');
  if (const auto error = co_await connection->write_all(bytes)) {
    co_return err(os_error_text(error));
  }

  const auto line = co_await read_line(*connection);
  if (!line) {
    co_return err(kNoResponse);
  }
  co_return parse_reply_line(*line);
}

IpcResult parse_reply_line(std::string_view line) {
  if (!is_valid_utf8(line)) {
    return err(kNoResponse);
  }
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& failure) { return err(std::string(failure.what())); }
}

asio::awaitable<IpcResult> ipc_request_with_timeout(std::shared_ptr<const IpcClient> client, nlohmann::json request) {
  const auto timeout = timeout_for(request);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto executor = co_await asio::this_coro::executor;

  auto outcome = std::make_shared<std::optional<IpcResult>>();
  auto exchange = [](std::shared_ptr<const IpcClient> client, nlohmann::json request,
                     std::shared_ptr<std::optional<IpcResult>> outcome) -> asio::awaitable<void> {
    outcome->emplace(co_await send_ipc_request(*client, request));
  };
  const auto task = async::spawn(executor, exchange(client, std::move(request), outcome));
  // A caller that is itself aborted takes its exchange with it instead of leaving it to run on its own.
  struct AbortOnExit {
    const async::Task& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{task};
  co_await async::until(task.join(), deadline);
  if (!task.finished()) {
    // The exchange may have completed at the very wake-up of the deadline, its last step still queued
    // behind this one: give it that turn, so a finished exchange always wins over the deadline.
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (!task.finished()) {
    task.abort();
    co_await task.join();  // the abandoned exchange's connection is closed before the caller hears of it
  }
  if (*outcome) {
    co_return std::move(**outcome);
  }
  co_return err(fmt::format("Daemon IPC command timed out ({}ms)", timeout.count()));
}

bool daemon_pipe_present(const IpcClient& client) {
  return platform::local_pipe_present(client.pipe_name(), kPresenceWait);
}

}  // namespace qv::desktop
