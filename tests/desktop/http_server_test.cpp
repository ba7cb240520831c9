#include "desktop/http_server.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/http_server_fixture.hpp"
#include "desktop/http_test_client.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::HttpServerFixture;
using test::HttpTestClient;

// Answers every request with its own head, so a test sees exactly what reached the handler.
struct EchoHandler {
  // Shared with the closure that handler() returns, so the test reads the same count after the
  // handler has been handed to the server; atomic because the reader and the handler may be on
  // different threads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  HttpHandler handler() const {
    return [calls = calls](std::string text) -> asio::awaitable<HttpAnswer> {
      calls->fetch_add(1);
      co_return text_answer("text/plain", text);
    };
  }
};

// Builds the expected answer with the same text_answer() the handler uses, so the tests do not
// depend on how it formats a successful answer.
std::string echoed(std::string_view head) { return text_answer("text/plain", head).bytes; }

constexpr std::string_view kHead = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n";

TEST(HttpServer, ReadsTheHeadAcrossSegmentsUntilItsEnd) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::string head = fmt::format(fmt::runtime(kHead), server.port());
  HttpTestClient client(server.port());
  client.send("GET /api/st");
  // The pause makes it likely that the pieces arrive in separate reads. The first piece is 11
  // bytes long, so the next one starts at offset 11 and the last at 31, just after "Host:".
  std::this_thread::sleep_for(50ms);
  client.send(head.substr(11, 20));
  std::this_thread::sleep_for(50ms);
  client.send(head.substr(31));
  // The client has not closed its sending side, so the server has to recognise the end of the head
  // by its blank line.
  EXPECT_EQ(client.read_all(), echoed(head));
}

TEST(HttpServer, AHeadWhoseLinesEndInABareLineFeedIsAnswered) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::string head = fmt::format("GET /api/status HTTP/1.1\nHost: 127.0.0.1:{}\n\n", server.port());
  HttpTestClient client(server.port());  // the connection stays open: the head's end alone must be seen
  client.send(head);
  EXPECT_EQ(client.read_all(), echoed(head));
}

TEST(HttpServer, AnswersOnlyTheFirstOfTwoRequestsInOneSend) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::string head = "GET /api/games HTTP/1.1\r\n\r\n";
  // The echo must stop at the first blank line. The second request is a POST, which would change
  // something if it were handled too.
  EXPECT_EQ(http_exchange(server.port(), head + "POST /api/games/toggle?id=cs2 HTTP/1.1\r\n\r\n"), echoed(head));
  EXPECT_EQ(echo.calls->load(), 1);
}

TEST(HttpServer, RoutesWhatArrivedWhenThePeerStopsSendingEarly) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  // There is no blank line here; closing the sending side is what ends the head, and the partial
  // text still goes to the handler.
  EXPECT_EQ(http_exchange(server.port(), "GET /"), echoed("GET /"));
  EXPECT_EQ(http_exchange(server.port(), ""), "");  // nothing sent: nothing written
  EXPECT_EQ(echo.calls->load(), 1);
}

TEST(HttpServer, RefusesBeforeTheHandler) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::uint16_t port = server.port();
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string too_large = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string head;
    std::string answer;  // empty: the handler's echo
  };
  // Header names and the host match in either case and with blanks around the value. A second,
  // foreign Host refuses the request although the first one is right, while a request with no Host
  // passes. The Content-Length rows send no body, so the declared number alone decides: 8192
  // passes, 8193 does not, and a number too big for 64 bits must count as too large instead of
  // wrapping.
  const Case cases[] = {
      {fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port), ""},
      {fmt::format("GET / HTTP/1.1\r\nhost:  LOCALHOST:{} \r\n\r\n", port), ""},
      {"GET / HTTP/1.1\r\nHost: evil.example:4545\r\n\r\n", forbidden},
      {fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nHost: evil.example\r\n\r\n", port), forbidden},
      {fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port + 1), forbidden},
      // A rebinding page reaches 127.0.0.1 under its own name.
      {fmt::format("POST /api/dns?enabled=true HTTP/1.1\r\nHost: rebind.example:{}\r\n\r\n", port), forbidden},
      {fmt::format("POST /api/dns?enabled=true HTTP/1.1\r\nOrigin: http://127.0.0.1:{}\r\n\r\n", port), ""},
      {fmt::format("POST /api/dns?enabled=true HTTP/1.1\r\nOrigin: http://localhost:{}\r\n\r\n", port), ""},
      {"POST /api/dns?enabled=true HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", forbidden},
      {"POST /api/dns?enabled=true HTTP/1.1\r\nOrigin: null\r\n\r\n", forbidden},
      // Only a POST changes anything; a GET's Origin is not checked.
      {"GET /api/status HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", ""},
      {"POST /api/games/toggle?id=cs2 HTTP/1.1\r\nContent-Length: 8192\r\n\r\n", ""},
      {"POST /api/games/toggle?id=cs2 HTTP/1.1\r\nContent-Length: 8193\r\n\r\n", too_large},
      {"POST /api/games/toggle?id=cs2 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", too_large},
  };
  int expected_calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    if (c.answer.empty())
      ++expected_calls;
    EXPECT_EQ(http_exchange(port, c.head), c.answer.empty() ? echoed(c.head) : c.answer);
  }
  EXPECT_EQ(echo.calls->load(), expected_calls);
}

TEST(HttpServer, BoundsTheHeadBySize) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::string start = "GET /api/status HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The limit counts the whole head with its closing blank line: this one is exactly kMaxHeadBytes
  // long and passes, the next is one byte longer.
  const std::string fits = start + std::string(kMaxHeadBytes - start.size() - end.size(), 'a') + end;
  const std::string over = start + std::string(kMaxHeadBytes - start.size() - end.size() + 1, 'a') + end;
  EXPECT_EQ(http_exchange(server.port(), fits), echoed(fits));
  // The sending side stays open, so the refusal cannot be a reaction to the end of the input.
  EXPECT_EQ(http_exchange(server.port(), over, false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(echo.calls->load(), 1);
}

TEST(HttpServer, BoundsTheHeadByTime) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler(), HttpServerLimits{.head_timeout = 300ms});
  HttpTestClient started(server.port());
  // A request line without the closing blank line. This connection is owed a 408 at the timeout,
  // while the one that sent nothing is closed without a byte.
  started.send("GET /api/status HTTP/1.1\r\n");
  HttpTestClient idle(server.port());
  EXPECT_EQ(started.read_all(), "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(echo.calls->load(), 0);
}

// Closing a socket with unread input resets the connection, and a reset drops whatever of the answer has
// not left yet; the server reads the rest away first. A small receive window keeps most of a large answer
// in the server's send queue when it finishes.
TEST(HttpServer, AnswerSurvivesABodyThatIsNeverRead) {
  const std::string large(256 * 1024, 'x');
  HttpServerFixture server(
      [&](std::string) -> asio::awaitable<HttpAnswer> { co_return text_answer("text/plain", large); });
  const std::string head = "POST /api/games/toggle?id=cs2 HTTP/1.1\r\nContent-Length: 8000\r\n\r\n";
  // A bare socket instead of HttpTestClient, which connects in its constructor: the receive buffer
  // has to be set between open and connect to shape the window offered to the server.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect({asio::ip::address_v4::loopback(), server.port()});
  asio::write(client, asio::buffer(head + std::string(8000, 'b') + "GET / HTTP/1.1\r\n\r\n" + std::string(60000, 'c')));
  // Nothing is read during this pause, so the server can fill the small window and be left with
  // unsent data.
  std::this_thread::sleep_for(100ms);
  std::string answer;
  std::error_code error;
  asio::read(client, asio::dynamic_buffer(answer), error);
  // End of file means an orderly close; a reset would show up here as a different error.
  EXPECT_EQ(error, asio::error::eof);
  const std::string expected = text_answer("text/plain", large).bytes;
  EXPECT_EQ(answer.size(), expected.size());
  // A plain comparison, so that a mismatch does not print both 256 KiB strings.
  EXPECT_TRUE(answer == expected);
}

// While it lingers the server reads input away; when the linger is over it closes, and input sent then
// is refused with a reset.
TEST(HttpServer, ClosesWhenTheLingerEndsThoughThePeerStaysOpen) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler(), HttpServerLimits{.linger = 200ms});
  HttpTestClient client(server.port());
  const std::string head = "GET /api/games HTTP/1.1\r\n\r\n";
  client.send(head);
  EXPECT_EQ(client.read_all(), echoed(head));
  const auto answered = std::chrono::steady_clock::now();
  client.socket().non_blocking(true);
  // The server has already ended its sending side, so a read giving end of file proves nothing.
  // Each round sends one byte: it is accepted during the linger, and after the close it draws a
  // reset, seen as a failed write or as connection_reset on the read.
  EXPECT_TRUE(tools::wait_until([&] {
    std::error_code error;
    client.socket().write_some(asio::buffer("x", 1), error);
    if (error)
      return true;
    char byte = 0;
    client.socket().read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::connection_reset;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 200ms);
}

TEST(HttpServer, EndsAtTheFirstAcceptAfterTheFlagIsCleared) {
  EchoHandler echo;
  HttpServerFixture server(echo.handler());
  const std::string head = "GET /api/games HTTP/1.1\r\n\r\n";
  EXPECT_EQ(http_exchange(server.port(), head), echoed(head));
  // Clearing the flag does not wake the pending accept. One more connection is needed to complete
  // it; that one is still served, and then the server finishes.
  server.is_running() = false;
  EXPECT_FALSE(server.server().finished());  // still waiting in its accept
  EXPECT_EQ(http_exchange(server.port(), head), echoed(head));
  EXPECT_TRUE(tools::wait_until([&] { return server.server().finished(); }));
  std::error_code refused;
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  late.connect({asio::ip::address_v4::loopback(), server.port()}, refused);
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace qv::desktop
