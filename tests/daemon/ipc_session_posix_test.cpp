#include "daemon/ipc_session.hpp"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/task.hpp"
#include "daemon/line_client.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Answers each request with the tag's index, or the parse error's description, as the reply's message.
// A request for STATUS is slow, to show that the next line waits for its reply.
struct RecordingHandler {
  struct Log {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  };
  // The session works on its own copy of the handler; sharing the log through the pointer lets the
  // test's copy see what that one recorded.
  std::shared_ptr<Log> log = std::make_shared<Log>();

  asio::awaitable<IpcResponse> operator()(ParsedRequest request) const {
    // fetch_add returns the count before the call, so anything but 0 means an earlier request is
    // still in progress. The flag is never reset, so a single overlap is enough to be noticed.
    if (log->running.fetch_add(1) != 0) {
      log->overlapped = true;
    }
    std::string text = request ? fmt::format("tag {}", request->command.index()) : request.error().description;
    if (request && std::holds_alternative<Status>(request->command)) {
      asio::steady_timer slow(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await slow.async_wait(asio::use_awaitable);
    }
    {
      // Recorded before the reply is returned, so a client that has read a reply can count on
      // finding its entry. The block ends the lock without a suspension inside it.
      std::lock_guard lock(log->mutex);
      log->seen.push_back(text);
    }
    log->running.fetch_sub(1);
    co_return IpcResponse{request ? kStatusOk : kStatusError, false, false, false, text, std::nullopt};
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(log->mutex);
    return log->seen;
  }
};

class IpcSessionTest : public ::testing::Test {
 protected:
  explicit IpcSessionTest(SessionLimits limits = {}) {
    Socket server(runtime.executor());
    Socket client(runtime.executor());
    asio::local::connect_pair(server, client);
    auto serve = [](Socket socket, RecordingHandler handler, SessionLimits limits) -> asio::awaitable<void> {
      co_await serve_request_lines(socket, handler, limits);
    };
    session = async::spawn(runtime.executor(), serve(std::move(server), handler, limits));
    this->client.emplace(std::move(client));
  }
  ~IpcSessionTest() override { session.abort(); }

  static std::string message_of(const std::optional<std::string>& reply) {
    if (!reply) {
      return "<no reply>";
    }
    return nlohmann::json::parse(*reply).value("message", "<no message>");
  }
  bool session_ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return tools::wait_until([&] { return session.finished(); }, limit);
  }

  // Declared first and therefore destroyed last, after the session that runs on it.
  tools::Runtime runtime{2};
  RecordingHandler handler;
  async::Task session;
  std::optional<test::LineClient> client;
};

// A JSON PING line of exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
  // Head and tail take 23 bytes; a smaller `size` would wrap the unsigned subtraction below.
  const std::string head = R"({"cmd":"PING","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(IpcSessionTest, AnswersEveryLineInOrderOneAtATime) {
  // Four lines in one write: the slow STATUS comes first so that a session reading ahead would
  // overlap, the carriage return is tolerated, and an empty line still earns an error reply.
  client->send("{\"cmd\":\"STATUS\"}\n{\"cmd\":\"PING\"}\r\n\n{\"cmd\":\"PING\"}{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(message_of(client->read_line()), "tag 1");
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  EXPECT_NE(message_of(client->read_line()).find("at line 1 column"), std::string::npos);  // the empty line
  EXPECT_NE(message_of(client->read_line()).find("trailing characters"), std::string::npos);
  EXPECT_FALSE(handler.log->overlapped);

  // A thousand pipelined lines come back in their order.
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    burst += i % 2 == 0 ? "{\"cmd\":\"PING\"}\n" : "[\"SET_DNS\",true]\n";
  }
  client->send(burst);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(message_of(client->read_line()), i % 2 == 0 ? "tag 0" : "tag 2") << i;
  }
}

TEST_F(IpcSessionTest, LastLineWithoutFeedIsStillCarriedOut) {
  // The second request has no line feed; only the half-close completes it, and that leaves the
  // other direction open for the replies.
  client->send("{\"cmd\":\"PING\"}\n[\"SET_OPTIMIZATION\",false]");
  client->close_sending();
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  EXPECT_EQ(message_of(client->read_line()), "tag 3");
  EXPECT_TRUE(session_ended());
  EXPECT_TRUE(client->closed_by_server());
}

TEST_F(IpcSessionTest, EndOfStreamAfterAFeedEndsQuietly) {
  client->send("{\"cmd\":\"PING\"}\n");
  client->close_sending();
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  EXPECT_TRUE(session_ended());
  EXPECT_EQ(handler.seen().size(), 1u);
}

TEST_F(IpcSessionTest, InvalidUtf8EndsTheConnectionWithoutAReply) {
  // C3 starts a two-byte UTF-8 sequence and 28 cannot continue it. Unlike a JSON error, this ends
  // the session, so the valid third line is never handled.
  client->send("{\"cmd\":\"PING\"}\n{\"cmd\":\"PI\xC3\x28NG\"}\n{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  EXPECT_TRUE(client->closed_by_server());
  EXPECT_TRUE(session_ended());
  EXPECT_EQ(handler.seen().size(), 1u);
}

TEST_F(IpcSessionTest, LinesOverTheLimitGetOneErrorAndTheConnectionGoesOn) {
  // Up to the limit a line is read, with either ending.
  client->send(ping_of_size(kMaxRequestLine) + "\n" + ping_of_size(kMaxRequestLine) + "\r\n");
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  EXPECT_EQ(message_of(client->read_line()), "tag 0");

  // One byte more is refused, once per line, however long the line goes on.
  client->send(ping_of_size(kMaxRequestLine + 1) + "\n");
  EXPECT_EQ(message_of(client->read_line()), "request line longer than 65536 bytes");
  // Ten chunks of 1 MiB without a feed form a single line, so they must yield one error, and
  // reading resumes after the feed.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) {
    client->send(chunk);
  }
  client->send("\n{\"cmd\":\"PING\"}\n");
  EXPECT_EQ(message_of(client->read_line()), "request line longer than 65536 bytes");
  EXPECT_EQ(message_of(client->read_line()), "tag 0");
  // Two lines at the limit, two refused and the final PING: refused lines reach the handler too,
  // as errors.
  EXPECT_EQ(handler.seen().size(), 5u);
}

TEST_F(IpcSessionTest, AClientThatLeavesWithRepliesOwedEndsTheSessionAtTheFailedWrite) {
  std::string owed;
  for (int i = 0; i < 100; ++i) {
    owed += "{\"cmd\":\"STATUS\"}\n";  // each answered only after 50 ms
  }
  client->send(owed);
  client->close();
  EXPECT_TRUE(session_ended());
  EXPECT_LE(handler.seen().size(), 2u);  // the lines still queued are not carried out for nobody
}

class IpcSessionLimitsTest : public IpcSessionTest {
 protected:
  IpcSessionLimitsTest() : IpcSessionTest({.idle = std::chrono::milliseconds(1000), .write = std::chrono::milliseconds(500)}) {}
};

TEST_F(IpcSessionLimitsTest, EachLineMustBeCompleteWithinTheIdleLimit) {
  // Lines that come in time keep the connection, however long it lasts in all.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(message_of(client->request(R"({"cmd":"PING"})")), "tag 0") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // A line that never ends does not, though its bytes keep coming.
  const auto started = std::chrono::steady_clock::now();
  client->send("{\"cmd\":");
  while (client->try_send(" ") && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(session_ended());
  EXPECT_EQ(handler.seen().size(), 6u);
}

TEST_F(IpcSessionLimitsTest, AClientThatDoesNotReadItsRepliesIsCutOff) {
  // Fits the socket's buffer, while its replies do not.
  std::string requests;
  for (int i = 0; i < 8000; ++i) {
    requests += "{\"cmd\":\"PING\"}\n";
  }
  client->send(requests);
  EXPECT_TRUE(session_ended(std::chrono::seconds(10)));
  EXPECT_LT(handler.seen().size(), 8000u);
}

}  // namespace
}  // namespace qv::daemon
