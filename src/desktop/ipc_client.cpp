#include "desktop/ipc_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/at_deadline.hpp"
#include "common/async/serialized.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "platform/os_error.hpp"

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

struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds timeout;  // for the error text
};

std::string timed_out(const Deadline& deadline) {
  return fmt::format("Daemon IPC command timed out ({}ms)", deadline.timeout.count());
}

// Opens the pipe (with the busy waits), writes the request line and reads the reply line. A deadline
// closes the connection when it passes, which ends the pending write or read at once: the exchange is
// abandoned and the daemon sees the pipe closed. With a deadline the executor must be serialized.
asio::awaitable<IpcResult> exchange(const IpcClient& client, const nlohmann::json& request,
                                    std::optional<Deadline> deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<platform::PipeConnection> connection;
  int busy = 0;
  for (;;) {
    auto opened = client.opener()(executor, client.pipe_name());
    if (opened) {
      connection = std::move(*opened);
      break;
    }
    if (opened.error().busy && busy < kBusyRetries) {
      ++busy;
      const auto resume = std::chrono::steady_clock::now() + kBusyWait;
      asio::steady_timer pause(executor, deadline ? std::min(resume, deadline->at) : resume);
      co_await pause.async_wait(asio::use_awaitable);
      if (deadline && deadline->at <= resume) {
        co_return err(timed_out(*deadline));
      }
      continue;
    }
    co_return err(fmt::format("Daemon Named Pipe error ({}): {}", quoted_path(client.pipe_name()), opened.error()));
  }

  std::optional<async::AtDeadline> closing;
  if (deadline) {
    closing.emplace(executor, deadline->at, [&connection] { connection->close(); });
  }
  // A failure once the deadline closed the connection is the deadline's, whatever the pipe said.
  const auto failed = [&](std::string text) -> IpcResult {
    return err(closing && closing->passed() ? timed_out(*deadline) : std::move(text));
  };

  std::string bytes;
  try {
    bytes = request.dump();
  } catch (const nlohmann::json::exception& failure) { co_return err(std::string(failure.what())); }
  bytes.push_back('\n');
  if (const auto error = co_await connection->write_all(bytes)) {
    co_return failed(os_error_text(error));
  }

  const auto line = co_await read_line(*connection);
  if (!line) {
    co_return failed(kNoResponse);
  }
  co_return parse_reply_line(*line);
}

}  // namespace

IpcClient::IpcClient(std::string pipe_name) : IpcClient(std::move(pipe_name), platform::open_local_pipe) {}

IpcClient::IpcClient(std::string pipe_name, PipeOpener opener)
    : pipe_name_(std::move(pipe_name)), opener_(std::move(opener)) {}

asio::awaitable<IpcResult> send_ipc_request(const IpcClient& client, const nlohmann::json& request) {
  co_return co_await exchange(client, request, std::nullopt);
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
  const Deadline deadline{std::chrono::steady_clock::now() + timeout, timeout};
  const auto executor = co_await asio::this_coro::executor;
  if (async::is_serialized(executor)) {
    co_return co_await exchange(*client, request, deadline);
  }
  // The deadline's handler and the exchange must not run on two threads at once.
  auto serialized = [](std::shared_ptr<const IpcClient> client, nlohmann::json request,
                       Deadline deadline) -> asio::awaitable<std::optional<IpcResult>> {
    co_return co_await exchange(*client, request, deadline);
  };
  auto outcome =
      co_await asio::co_spawn(async::make_serialized(executor),
                              serialized(std::move(client), std::move(request), deadline), asio::use_awaitable);
  co_return std::move(*outcome);
}

bool daemon_pipe_present(const IpcClient& client) {
  return platform::local_pipe_present(client.pipe_name(), kPresenceWait);
}

}  // namespace qv::desktop
