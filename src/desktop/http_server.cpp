/*
 * Accepts connections and gives each a detached task that reads a head, chooses an answer, writes
 * it and drains what the peer still sends. answer_for settles matters in order: a head that failed
 * to arrive, then refuse_head, and only then the handler. An empty optional means that nothing is
 * written and the socket closes as the task ends. Deadlines act by cancelling or closing the
 * socket, which makes the pending read return with an error.
 */
#include "desktop/http_server.hpp"

#include <array>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/at_deadline.hpp"
#include "common/async/task.hpp"
#include "common/utf8.hpp"

namespace qv::desktop {
namespace {

using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a broken connection is
// an ordinary branch.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

enum class HeadEnd : std::uint8_t { Complete, PeerClosed, TooLarge, Failed, TimedOut };

// The length counts only for Complete and PeerClosed; the other ends leave it 0.
struct HeadRead {
  HeadEnd end = HeadEnd::Failed;
  std::size_t length = 0;  // of the head within the received bytes
};

// Reads into `received` until the head is complete, the peer closes, the limit is reached, a read fails
// or the deadline (which cancels the pending read) passes.
asio::awaitable<HeadRead> read_head(tcp::socket& stream, std::string& received, std::size_t max_head,
                                    const async::AtDeadline& deadline) {
  for (;;) {
    // Cancelling ends only a read that is already pending. If the deadline passed between two
    // reads, the next one would wait with nothing to end it, hence this test.
    if (deadline.passed())
      co_return HeadRead{HeadEnd::TimedOut, 0};
    const std::size_t used = received.size();
    // The string is stretched to the limit so the read can write into its tail, then cut back to
    // what really came. With 100 bytes held and 50 read, it ends at 150.
    received.resize(max_head);
    auto [error, count] =
        co_await stream.async_read_some(asio::buffer(received.data() + used, max_head - used), kNoThrow);
    received.resize(used + count);
    if (count > 0) {
      const HeadScan scan = scan_head(received, max_head);
      if (scan.state == HeadState::Complete)
        co_return HeadRead{HeadEnd::Complete, scan.length};
      // A full buffer is either Complete or TooLarge, so the loop does not come round to read into
      // zero bytes of room.
      if (scan.state == HeadState::TooLarge)
        co_return HeadRead{HeadEnd::TooLarge, 0};
    }
    if (error == asio::error::eof)
      co_return HeadRead{HeadEnd::PeerClosed, received.size()};
    // A cancelled read also reports an error; the deadline tells a timeout, which may earn a 408,
    // from a real failure.
    if (error)
      co_return HeadRead{deadline.passed() ? HeadEnd::TimedOut : HeadEnd::Failed, 0};
  }
}

// The deadlines' actions. Each deadline is one timer on the connection's own task, which ends the pending
// read, rather than a race that spawns the read.
void cancel_pending(tcp::socket& stream) {
  // Cancelling leaves the socket open, so the 408 answer can still be written on it.
  std::error_code ignored;
  stream.cancel(ignored);
}

void close_now(tcp::socket& stream) {
  std::error_code ignored;
  stream.close(ignored);
}

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration wait) {
  return std::chrono::steady_clock::now() + wait;
}

asio::awaitable<void> discard_input(tcp::socket& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [error, count] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    (void)count;
    if (error)
      co_return;
  }
}

asio::awaitable<void> write_answer(tcp::socket& stream, const HttpAnswer& answer) {
  // Outcomes are ignored: a peer that went away just loses the answer, and an icon's body write follows
  // a failed head write all the same.
  co_await asio::async_write(stream, asio::buffer(answer.bytes), kNoThrow);
  if (!answer.after_head.empty())
    co_await asio::async_write(stream, asio::buffer(answer.after_head.data(), answer.after_head.size()), kNoThrow);
}

asio::awaitable<std::optional<HttpAnswer>> answer_for(tcp::socket& stream, std::uint16_t port,
                                                      const HttpHandler& handler, const HttpServerLimits& limits) {
  std::string received;
  received.reserve(limits.max_head);
  HeadRead read;
  {
    // The deadline lives only in this block: it bounds the reading of the head, not the handler's
    // work or the writing.
    const async::AtDeadline deadline(co_await asio::this_coro::executor, after(limits.head_timeout),
                                     [&stream] { cancel_pending(stream); });
    read = co_await read_head(stream, received, limits.max_head, deadline);
  }
  switch (read.end) {
    case HeadEnd::TimedOut: co_return received.empty() ? std::nullopt : std::optional(request_timeout_answer());
    case HeadEnd::Failed: co_return std::nullopt;
    case HeadEnd::TooLarge: co_return header_fields_too_large_answer();
    // A peer that closed its sending side may still be reading, so whatever it sent is taken as
    // the whole head and answered, even without the empty line.
    case HeadEnd::PeerClosed:
      if (received.empty())
        co_return std::nullopt;
      break;
    case HeadEnd::Complete: break;
  }
  // Body bytes that arrived along with the head are dropped here; the handler sees the head alone.
  received.resize(read.length);
  if (auto refusal = refuse_head(received, port))
    co_return refusal;
  co_return co_await handler(decode_utf8_lossy(received));
}

}  // namespace

std::optional<HttpAnswer> refuse_head(std::string_view head, std::uint16_t port) {
  // Size is tested before origin, so a foreign request announcing 9000 bytes gets 413, not 403. A
  // length of exactly 8192 passes.
  const auto body = announced_body_length(head);
  if (body && *body > kMaxBodyBytes)
    return content_too_large_answer();
  if (!is_same_origin(head, port))
    return forbidden_answer();
  return std::nullopt;
}

asio::awaitable<void> handle_http_connection(tcp::socket stream, std::uint16_t port,
                                             std::shared_ptr<const HttpHandler> handler, HttpServerLimits limits) {
  const auto answer = co_await answer_for(stream, port, *handler, limits);
  if (!answer)
    co_return;
  co_await write_answer(stream, *answer);
  std::error_code ignored;
  // Ending only the sending side tells the peer that the answer is complete while its remaining
  // input can still be read.
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  const async::AtDeadline linger_end(co_await asio::this_coro::executor, after(limits.linger),
                                     [&stream] { close_now(stream); });
  // Returns when the peer closes, a read fails or the linger deadline closes the socket.
  co_await discard_input(stream);
}

asio::awaitable<void> serve_http(tcp::acceptor listener, std::shared_ptr<const std::atomic<bool>> is_running,
                                 HttpHandler handler, HttpServerLimits limits) {
  std::error_code error;
  // Asking the listener gives the port it really has, even if it was bound to port 0; the Host and
  // Origin tests compare with it.
  const std::uint16_t port = listener.local_endpoint(error).port();
  // Connection tasks can outlive this loop, so each shares ownership of the handler.
  const auto shared_handler = std::make_shared<const HttpHandler>(std::move(handler));
  asio::steady_timer pause(listener.get_executor());
  while (is_running->load()) {
    auto [accept_error, stream] = co_await listener.async_accept(kNoThrow);
    if (accept_error) {
      pause.expires_after(limits.accept_pause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // The connection's task runs on its own; nothing waits for it.
    async::spawn(listener.get_executor(), handle_http_connection(std::move(stream), port, shared_handler, limits));
  }
}

}  // namespace qv::desktop
