#pragma once
// The request loop of one pipe connection: read a line, have it answered, write the reply line, strictly
// one after another, until the client closes its side. Generic over the stream so that tests and the
// benchmark drive it over a socket pair.

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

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

// `handler` turns each request, or its parse error, into one reply: asio::awaitable<IpcResponse>(ParsedRequest).
// Nothing of a connection's end (end of stream, a read error, a line that is not UTF-8) is logged; a failed
// write is left to the next read to notice.
template <class Stream, class Handler>
asio::awaitable<void> serve_request_lines(Stream& stream, Handler handler) {
  RequestLineReader reader;
  std::array<char, kSessionReadBuffer> buffer;
  std::string_view input;
  std::string reply;
  reply.reserve(128);
  for (bool stream_ended = false; !stream_ended;) {
    RequestLineReader::Outcome outcome = reader.feed(input);
    if (outcome == RequestLineReader::Outcome::NeedMore) {
      std::error_code error;
      const std::size_t size =
          co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      if (!error) {
        input = std::string_view(buffer.data(), size);
        continue;
      }
      if (!platform::is_end_of_stream(error)) {
        co_return;
      }
      stream_ended = true;
      outcome = reader.finish();
      if (outcome == RequestLineReader::Outcome::NeedMore) {
        co_return;
      }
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
    std::error_code ignored;
    co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace qv::daemon
