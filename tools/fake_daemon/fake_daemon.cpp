/*
 * Answers daemon requests on a Unix-domain socket for tests, one JSON object per line each way.
 * start() spawns a loop that accepts connections and spawns a coroutine for each; every line read
 * there goes through State::answer(), which records it, offers it to the test's script and
 * otherwise builds a default reply. The coroutines share ownership of the state with the
 * FakeDaemon object, and a mutex guards what tests and coroutines both change. stop() ends all of
 * them, and start() can then listen again with the same script and records.
 */
#include "fake_daemon/fake_daemon.hpp"

#ifndef _WIN32

#include <algorithm>
#include <mutex>
#include <thread>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/task.hpp"

namespace qv::tools {

using asio::local::stream_protocol;

// Fields in `extra` replace the defaults of the same name or are added after them, so a caller can
// override even "status", as error() does.
FakeDaemonAnswer FakeDaemonAnswer::ok(const nlohmann::json& extra) {
  nlohmann::ordered_json reply{
      {"status", "ok"}, {"is_root", false}, {"dns_active", false}, {"optimization_active", false}};
  for (const auto& [key, value] : extra.items()) {
    reply[key] = value;
  }
  return raw(reply.dump() + "\n");
}

FakeDaemonAnswer FakeDaemonAnswer::error(std::string message) {
  return ok({{"status", "error"}, {"message", std::move(message)}});
}

// With no bytes set, serve_connection() ends the connection without writing.
FakeDaemonAnswer FakeDaemonAnswer::close() { return FakeDaemonAnswer{}; }

// Sent exactly as given, with no newline added, so a test can produce broken or partial replies.
FakeDaemonAnswer FakeDaemonAnswer::raw(std::string bytes) { return FakeDaemonAnswer{std::move(bytes), {}, false}; }

FakeDaemonAnswer FakeDaemonAnswer::then_close() && {
  close_after = true;
  return std::move(*this);
}

// The wait comes before the reply, and also before a close without one.
FakeDaemonAnswer FakeDaemonAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

struct FakeDaemon::State {
  asio::any_io_executor executor;
  std::filesystem::path path;
  mutable std::mutex mutex;
  Script script;
  // The number of the STATUS poll from which statistics appear; 0 turns them off.
  std::size_t stats_after = 1;
  std::size_t status_polls = 0;
  bool optimization = false;
  std::optional<std::string> sample_message;
  std::vector<std::string> lines;
  std::vector<std::string> commands;
  // Holds the accept loop and the connections, finished ones included, until stop() takes them.
  std::vector<async::Task> tasks;

  FakeDaemonAnswer answer(const std::string& line) {
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& failure) {
      // Returned before anything is recorded, so a line that is not JSON shows up in neither list.
      return FakeDaemonAnswer::error(std::string("Invalid command: ") + failure.what());
    }
    // A request without a string "cmd" is recorded under an empty name, which keeps both lists the
    // same length.
    const std::string cmd = request.is_object() && request.contains("cmd") && request["cmd"].is_string()
                                ? request["cmd"].get<std::string>()
                                : std::string();
    Script custom;
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      commands.push_back(cmd);
      // Copied under the lock but called outside it, so a script may itself use the locking
      // methods, such as count(), without a deadlock.
      custom = script;
    }
    if (custom) {
      // A script that returns nothing falls through to the default reply. A scripted answer leaves
      // the optimization flag and the poll count unchanged.
      if (auto scripted = custom(request)) {
        return std::move(*scripted);
      }
    }
    std::lock_guard lock(mutex);
    if (cmd == "SET_OPTIMIZATION" && request.contains("enabled") && request["enabled"].is_boolean()) {
      optimization = request["enabled"].get<bool>();
    }
    nlohmann::json extra{{"optimization_active", optimization}};
    // The order of the tests matters: polls are counted only for STATUS and only while statistics
    // are on. With stats_after at 3, polls 1 and 2 go without them and the third and later ones
    // carry them.
    if (cmd == "STATUS" && stats_after != 0 && ++status_polls >= stats_after) {
      extra["multipath_stats"] = {{"route_a", "127.0.0.1:1"}, {"route_b", "127.0.0.1:2"}};
    }
    if (cmd == "SAMPLE_PORTS" && sample_message) {
      extra["message"] = *sample_message;
    }
    return FakeDaemonAnswer::ok(extra);
  }
};

namespace {

asio::awaitable<void> serve_connection(std::shared_ptr<FakeDaemon::State> state, stream_protocol::socket socket) {
  asio::streambuf buffer;
  for (;;) {
    std::error_code error;
    const std::size_t length =
        co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return;
    }
    // The length includes the newline, and the buffer may already hold part of the next request,
    // so only this line is consumed. For "{}\r\n" the length is 4; the newline is left out here
    // and the carriage return is removed below.
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length - 1);
    buffer.consume(length);
    if (line.ends_with('\r')) {
      line.pop_back();
    }
    auto answer = state->answer(line);
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
    if (!answer.bytes) {
      co_return;  // closed without a reply
    }
    co_await asio::async_write(socket, asio::buffer(*answer.bytes), asio::redirect_error(asio::use_awaitable, error));
    if (error || answer.close_after) {
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeDaemon::State> state,
                                  std::shared_ptr<stream_protocol::acceptor> acceptor) {
  for (;;) {
    stream_protocol::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    auto task = async::spawn(state->executor, serve_connection(state, std::move(socket)));
    // Taken after the accept and released at the end of each pass, so the lock is not held while
    // the coroutine is suspended.
    std::lock_guard lock(state->mutex);
    state->tasks.push_back(std::move(task));
  }
}

}  // namespace

FakeDaemon::FakeDaemon(asio::any_io_executor executor, std::filesystem::path socket_path)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->path = std::move(socket_path);
  start();
}

FakeDaemon::~FakeDaemon() { stop(); }

const std::filesystem::path& FakeDaemon::socket_path() const { return state_->path; }

void FakeDaemon::start() {
  std::error_code ignored;
  // Binding fails if a file is left at the path. The acceptor is already listening once
  // constructed, so clients can connect as soon as start() returns.
  std::filesystem::remove(state_->path, ignored);
  auto acceptor =
      std::make_shared<stream_protocol::acceptor>(state_->executor, stream_protocol::endpoint(state_->path.string()));
  auto task = async::spawn(state_->executor, accept_loop(state_, acceptor));
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
}

// The executor must still be running on another thread, because the loop below waits until each
// aborted task has finished.
void FakeDaemon::stop() {
  std::vector<async::Task> tasks;
  {
    // Only the list is taken under the lock; waiting while holding it could block a task that
    // needs it to finish.
    std::lock_guard lock(state_->mutex);
    tasks = std::move(state_->tasks);
    state_->tasks.clear();
  }
  for (const auto& task : tasks) {
    task.abort();
  }
  // The aborted tasks close their sockets as their frames go, on the runtime's threads.
  for (const auto& task : tasks) {
    while (!task.finished()) {
      std::this_thread::yield();
    }
  }
  std::error_code ignored;
  std::filesystem::remove(state_->path, ignored);
}

void FakeDaemon::set_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void FakeDaemon::set_stats_after(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->stats_after = n;
  // Restarts the count, so `n` is measured from this call.
  state_->status_polls = 0;
}

void FakeDaemon::set_sample_message(std::optional<std::string> message) {
  std::lock_guard lock(state_->mutex);
  state_->sample_message = std::move(message);
}

std::vector<std::string> FakeDaemon::request_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> FakeDaemon::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

std::size_t FakeDaemon::count(std::string_view cmd) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count(state_->commands.begin(), state_->commands.end(), cmd));
}

// Forgets only the recorded requests; the script, the optimization flag and the poll count stay.
void FakeDaemon::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
  state_->commands.clear();
}

}  // namespace qv::tools

#endif
