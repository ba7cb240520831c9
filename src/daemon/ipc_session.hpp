#pragma once
// The request loop of one pipe connection: read a line, have it answered, write the reply line, strictly
// one after another, until the client closes its side. Generic over the stream so that tests and the
// benchmark drive it over a socket pair.

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/deadline_watch.hpp"
#include "common/utf8.hpp"
#include "daemon/ipc_request.hpp"
#include "daemon/ipc_response.hpp"
#include "daemon/request_line_reader.hpp"
#include "platform/local_pipe_server.hpp"

namespace qv::daemon {

inline constexpr std::size_t kSessionReadBuffer = 8192;

using ParsedRequest = Result<IpcRequest, IpcParseError>;

inline IpcParseError too_long_request() {
  return IpcParseError{fmt::format("request line longer than {} bytes", kMaxRequestLine)};
}

// How long a connection may keep the daemon waiting on it. The desktop opens a connection per request and
// sends its line at once, and reads its reply; a client that does neither only holds an instance.
struct SessionLimits {
  std::chrono::milliseconds idle = std::chrono::seconds(30);  // waiting for a complete request line
  std::chrono::milliseconds write = std::chrono::seconds(5);  // writing one reply line
};

// `handler` turns each request, or its parse error, into one reply: asio::awaitable<IpcResponse>(ParsedRequest).
// Nothing of a connection's end (end of stream, a read error, a line that is not UTF-8, a failed or late
// write, a line that did not come in time) is logged. The session must run on a serialized executor (a
// task's own): the limits close the stream from it.
template <class Stream, class Handler>
asio::awaitable<void> serve_request_lines(Stream& stream, Handler handler, SessionLimits limits = {}) {
  const auto executor = co_await asio::this_coro::executor;
  // Cancelled, which ends the pending read or write (a named pipe's close alone does not under wine), and
  // closed, since a write is several operations and one started after the cancel would wait on.
  const auto close_stream = [&stream] {
    std::error_code ignored;
    stream.cancel(ignored);
    stream.close(ignored);
  };
  RequestLineReader reader;
  std::array<char, kSessionReadBuffer> buffer;
  std::string_view input;
  std::string reply;
  reply.reserve(128);
  // One timer for the whole session: a timer per request would cost more than the request.
  async::DeadlineWatch limit(executor, async::DeadlineWatch::tick_for(std::min(limits.idle, limits.write)),
                             close_stream);
  for (bool stream_ended = false; !stream_ended;) {
    RequestLineReader::Outcome outcome = reader.feed(input);
    // Set at the first read a line needs: from then on the whole line must come within the limit.
    for (bool waiting = false; outcome == RequestLineReader::Outcome::NeedMore && !stream_ended;) {
      if (!std::exchange(waiting, true)) {
        limit.expire_after(limits.idle);
      }
      std::error_code error;
      const std::size_t size =
          co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (!error) {
        input = std::string_view(buffer.data(), size);
        outcome = reader.feed(input);
        continue;
      }
      if (!platform::is_end_of_stream(error)) {
        co_return;
      }
      stream_ended = true;
      outcome = reader.finish();
    }
    limit.clear();
    if (outcome == RequestLineReader::Outcome::NeedMore) {
      co_return;
    }
    if (outcome == RequestLineReader::Outcome::Line && !is_valid_utf8(reader.line())) {
      co_return;
    }
    // Named before the co_await: g++ 12 destroys a temporary made inside a co_await expression twice.
    ParsedRequest request = outcome == RequestLineReader::Outcome::Line ? IpcRequest::deserialize(reader.line())
                                                                        : ParsedRequest(err(too_long_request()));
    const IpcResponse response = co_await handler(std::move(request));
    try {
      response.serialize_into(reply);
    } catch (const nlohmann::json::exception&) {
      continue;  // nothing can be sent for this request
    }
    reply.push_back('\n');
    // A client that is gone, or that does not read its replies, gets no more: the session ends.
    std::error_code write_error;
    limit.expire_after(limits.write);
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, write_error));
    limit.clear();
    if (write_error) {
      co_return;
    }
  }
}

}  // namespace qv::daemon
