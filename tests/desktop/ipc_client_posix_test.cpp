#include "desktop/ipc_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "fake_daemon/fake_daemon.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tools::FakeDaemon;
using tools::FakeDaemonAnswer;

using Clock = std::chrono::steady_clock;

// A daemon that never answers: it takes one client, reads its request line and notes when the client
// closes the pipe.
class SilentDaemon {
 public:
  explicit SilentDaemon(const std::string& path) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Binding and listening happen before the thread starts, so a client may connect as soon as
    // the constructor returns, even if the thread has not reached accept.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      // A fatal assertion cannot be used in a constructor, so a failed setup is recorded as a
      // non-fatal failure.
      ADD_FAILURE() << "silent daemon: " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentDaemon() {
    // The thread polls in slices of 20 ms and sees the flag within about one slice. It has to be
    // joined before the listener is closed, because it may still be polling it.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  bool wait_for_request(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a request line that arrived earlier is not
    // missed.
    return changed_.wait_for(lock, bound, [&] { return requested_; });
  }
  // When the client closed the pipe, if it did within `bound`.
  std::optional<Clock::time_point> wait_for_close(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The result can be ignored: after a timeout closed_ is still empty, and that is what the
    // caller gets.
    changed_.wait_for(lock, bound, [&] { return closed_.has_value(); });
    return closed_;
  }

 private:
  // Waits for `fd` to be readable, giving up when the daemon stops.
  bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&entry, 1, 20) > 0) {
        return true;
      }
    }
    return false;
  }

  // Serves a single client and then returns, so a test that makes another connection needs a new
  // SilentDaemon.
  void serve() {
    if (!readable(listener_)) {
      return;
    }
    const int client = ::accept(listener_, nullptr, nullptr);
    std::string received;
    char buffer[512];
    while (readable(client)) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as the
      // client having gone.
      if (got <= 0) {
        std::lock_guard lock(mutex_);
        closed_ = Clock::now();
        changed_.notify_all();
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
      // Searches everything received so far, as the line may come in pieces. The loop goes on
      // after the line feed, since a later read is what reveals the close.
      if (received.find('\n') != std::string::npos) {
        std::lock_guard lock(mutex_);
        requested_ = true;
        changed_.notify_all();
      }
    }
    ::close(client);
  }

  int listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  std::optional<Clock::time_point> closed_;
  std::thread thread_;
};

class IpcClientTest : public ::testing::Test {
 protected:
  // Blocks the test until the exchange has ended, with a reply or with an error.
  IpcResult request(json body) { return runtime.run(ipc_request_with_timeout(client, std::move(body))); }

  tools::Runtime runtime;
  testing::TempFolder folder;
  // Members are initialised in declaration order, so folder must stay above path, and path above
  // client.
  std::string path = (folder / "daemon.sock").string();
  std::shared_ptr<const IpcClient> client = std::make_shared<IpcClient>(path);
};

TEST_F(IpcClientTest, WritesOneCompactLinePerRequest) {
  FakeDaemon daemon(runtime.executor(), path);
  // The keys come out in alphabetical order whatever order they were given in, as the third row
  // shows. The numbers sit at the edges of their ranges: 0 and 65535 for ports, and 4294967295,
  // which must not turn negative.
  const std::pair<json, std::string_view> cases[] = {
      {{{"cmd", "SET_OPTIMIZATION"}, {"enabled", false}}, R"({"cmd":"SET_OPTIMIZATION","enabled":false})"},
      {{{"cmd", "STATUS"}}, R"({"cmd":"STATUS"})"},
      {{{"enabled", true}, {"cmd", "SET_DNS"}}, R"({"cmd":"SET_DNS","enabled":true})"},
      {{{"ips", {"203.0.113.5", "198.51.100.1"}}, {"cmd", "SYNC_ROUTES"}},
       R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.5","198.51.100.1"]})"},
      {{{"cmd", "SYNC_GAME_PORTS"}, {"ports", json::array({27015, 0, 65535})}},
       R"({"cmd":"SYNC_GAME_PORTS","ports":[27015,0,65535]})"},
      {{{"cmd", "SYNC_GAME_PIDS"}, {"pids", json::array({4294967295u})}},
       R"({"cmd":"SYNC_GAME_PIDS","pids":[4294967295]})"},
      {{{"cmd", "SAMPLE_PORTS"}, {"ports", json::array()}}, R"({"cmd":"SAMPLE_PORTS","ports":[]})"},
  };
  for (const auto& [body, line] : cases) {
    auto reply = request(body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "ok");
  }
  const auto lines = daemon.request_lines();
  // As many lines as requests, which also shows that no request was split over two lines or sent
  // twice.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].second);
  }
}

TEST_F(IpcClientTest, RepliesAndFailuresAsTheCallerSeesThem) {
  FakeDaemon daemon(runtime.executor(), path);
  const std::string long_message(20000, 'x');
  struct Case {
    FakeDaemonAnswer answer;
    std::optional<json> reply;      // success with this value
    std::string_view error_prefix;  // otherwise an error beginning with this
  };
  // An answer whose status is "error" is still a successful exchange, and its JSON is handed over
  // unchanged. A closed stream and a line that is not valid UTF-8 both read as no response,
  // whereas an empty line is passed to the parser and yields a parse error.
  const Case cases[] = {
      {FakeDaemonAnswer::error("nope"),
       json::parse(
           R"({"status":"error","is_root":false,"dns_active":false,"optimization_active":false,"message":"nope"})"),
       ""},
      {FakeDaemonAnswer::raw("{\"a\":1}\r\n"), json{{"a", 1}}, ""},
      {FakeDaemonAnswer::raw("{\"a\":2}").then_close(), json{{"a", 2}},
       ""},  // no line feed, then the end of the stream
      {FakeDaemonAnswer::raw("{\"m\":\"" + long_message + "\"}\n"), json{{"m", long_message}}, ""},
      {FakeDaemonAnswer::raw("  [1]  \n{\"second\":1}\n"), json::array({1}), ""},  // only the first line
      {FakeDaemonAnswer::close(), std::nullopt, "No response from daemon"},
      {FakeDaemonAnswer::raw("{\"a\":\"\xFF\"}\n"), std::nullopt, "No response from daemon"},
      {FakeDaemonAnswer::raw("not json\n"), std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 2"},
      {FakeDaemonAnswer::raw("\n"), std::nullopt,
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input"},
      {FakeDaemonAnswer::raw("{} {}\n"), std::nullopt, "[json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    daemon.set_script([&](const json&) { return std::optional<FakeDaemonAnswer>(c.answer); });
    auto reply = request({{"cmd", "STATUS"}});
    if (c.reply) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *c.reply);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with(c.error_prefix)) << reply.error();
    }
  }
}

TEST_F(IpcClientTest, AMissingDaemonFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  auto reply = request({{"cmd", "STATUS"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Daemon Named Pipe error (\"" + path + "\"): No such file or directory (os error 2)");
  // 30 ms is the shortest wait between two tries on a busy pipe, so staying below it shows that a
  // missing daemon is not retried.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_FALSE(daemon_pipe_present(*client));
  // The same client object now finds the daemon, so presence is looked up at each call and not
  // remembered.
  FakeDaemon daemon(runtime.executor(), path);
  EXPECT_TRUE(daemon_pipe_present(*client));
}

TEST_F(IpcClientTest, ADaemonWithEveryInstanceBusyIsPresentAndAStaleSocketIsNot) {
  // A listener nobody accepts from, its backlog filled: a connect gives EAGAIN, as when every instance of
  // the daemon's pipe is taken.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 64u);
  }
  EXPECT_TRUE(daemon_pipe_present(*client));
  auto reply = request({{"cmd", "STATUS"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().ends_with("(os error 11)")) << reply.error();

  // The daemon is gone and its socket file stayed behind: nothing listens, so nothing runs.
  for (const int fd : queued)
    ::close(fd);
  ::close(listener);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(daemon_pipe_present(*client));
}

TEST_F(IpcClientTest, ABusyPipeIsOpenedSixTimesWithFiveWaits) {
  std::vector<std::chrono::steady_clock::time_point> opens;
  // The injected open function replaces the real one, so a Windows pipe name and error 231 can be
  // tested on this platform too.
  auto busy =
      std::make_shared<IpcClient>(R"(\\.\pipe\quorvantelis)", [&](const asio::any_io_executor&, const std::string&) {
        opens.push_back(std::chrono::steady_clock::now());
        return platform::PipeOpenResult(err(platform::PipeOpenError{231, "All pipe instances are busy.", true}));
      });
  auto reply = runtime.run(ipc_request_with_timeout(busy, {{"cmd", "STATUS"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            R"(Daemon Named Pipe error ("\\\\.\\pipe\\quorvantelis"): All pipe instances are busy. (os error 231))");
  ASSERT_EQ(opens.size(), 6u);
  for (std::size_t i = 1; i < opens.size(); ++i) {
    EXPECT_GE(opens[i] - opens[i - 1], 30ms);
  }
}

TEST_F(IpcClientTest, TheTimeOutCoversTheWholeExchange) {
  FakeDaemon daemon(runtime.executor(), path);
  // Two seconds lies between the two limits of 1500 ms and 6000 ms. The 4 s used further down does
  // so too, so the same kind of delay fails one command and passes for the other.
  daemon.set_script([](const json&) { return std::optional<FakeDaemonAnswer>(FakeDaemonAnswer::ok().after(2s)); });
  // Only an exact "SAMPLE_PORTS" gets 6000 ms.
  const json short_ones[] = {{{"cmd", "STATUS"}}, {{"cmd", "sample_ports"}, {"ports", json::array()}}};
  for (const auto& body : short_ones) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = request(body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Daemon IPC command timed out (1500ms)");
    // Less than the 2 s the daemon takes, so the caller was released by the deadline and not by
    // the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  }
  daemon.set_script([](const json&) { return std::optional<FakeDaemonAnswer>(FakeDaemonAnswer::ok().after(4s)); });
  auto sampled = request({{"cmd", "SAMPLE_PORTS"}, {"ports", {27015}}});
  ASSERT_TRUE(sampled) << sampled.error();
  // A body that is an array has no "cmd" to look at; it must get the short limit and not fail in
  // some other way.
  auto not_a_string = runtime.run(ipc_request_with_timeout(client, json::array({"SAMPLE_PORTS"})));
  EXPECT_EQ(not_a_string.error(), "Daemon IPC command timed out (1500ms)");
}

// Called from a task (a serialized executor) and straight from the runtime's threads alike.
TEST_F(IpcClientTest, AtTheDeadlineTheExchangeIsAbandonedAndThePipeClosed) {
  const std::function<IpcResult()> callers[] = {
      [&] {
        return request({{"cmd", "STATUS"}});
      },
      [&] {
        // Joining a task only tells how it ended, so the reply is carried out through this shared
        // slot, which is filled by the time join() returns.
        auto outcome = std::make_shared<std::optional<IpcResult>>();
        auto exchange = [](std::shared_ptr<const IpcClient> client,
                           std::shared_ptr<std::optional<IpcResult>> outcome) -> asio::awaitable<void> {
          json status{{"cmd", "STATUS"}};
          outcome->emplace(co_await ipc_request_with_timeout(client, std::move(status)));
        };
        runtime.run(async::spawn(runtime.executor(), exchange(client, outcome)).join());
        return std::move(**outcome);
      },
  };
  for (const auto& call : callers) {
    // The socket file of the previous round outlives its daemon, and bind fails on a path that
    // exists. In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(path);
    SilentDaemon daemon(path);
    const auto started = Clock::now();
    auto reply = call();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Daemon IPC command timed out (1500ms)");
    const auto closed = daemon.wait_for_close(5s);
    ASSERT_TRUE(closed) << "the abandoned exchange kept its pipe open";
    // The lower bound shows that the pipe stayed in use until the deadline and was not dropped
    // early.
    EXPECT_GE(*closed - started, 1500ms);
  }
}

TEST_F(IpcClientTest, AnAbortedCallerClosesItsPipeAtOnce) {
  SilentDaemon daemon(path);
  auto exchange = [](std::shared_ptr<const IpcClient> client) -> asio::awaitable<void> {
    json sample{{"cmd", "SAMPLE_PORTS"}, {"ports", json::array()}};
    (void)co_await ipc_request_with_timeout(client, std::move(sample));
  };
  const auto task = async::spawn(runtime.executor(), exchange(client));
  // Waiting for the request line makes sure the abort hits an exchange that is already waiting for
  // its answer, not one that has yet to connect.
  ASSERT_TRUE(daemon.wait_for_request(5s));
  const auto aborted = Clock::now();
  task.abort();
  EXPECT_EQ(runtime.run(task.join()), async::TaskEnd::Aborted);
  const auto closed = daemon.wait_for_close(5s);
  ASSERT_TRUE(closed);
  // Well before the exchange's own 6000 ms deadline.
  EXPECT_LT(*closed - aborted, 3s);
}

}  // namespace
}  // namespace qv::desktop
