/*
 * Reads and writes DNS messages on a TCP stream as a two-byte length followed by that many bytes.
 * Socket errors come back as values, and a failure midway leaves the stream between frames, so the
 * connection cannot be used for another message.
 */
#include "smartdns/tcp_framing.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <limits>

namespace qv::smartdns {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<Result<Bytes, std::error_code>> read_dns_frame(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, 2> length{};
  auto [length_error, length_size] = co_await asio::async_read(socket, asio::buffer(length), kAsTuple);
  if (length_error)
    co_return err(std::error_code(length_error));
  // A length of zero gives an empty message, not an error.
  Bytes message(read_u16(length, 0));
  auto [body_error, body_size] = co_await asio::async_read(socket, asio::buffer(message), kAsTuple);
  if (body_error)
    co_return err(std::error_code(body_error));
  co_return message;
}

asio::awaitable<std::error_code> write_dns_frame(asio::ip::tcp::socket& socket, ByteView message) {
  // Checked before the cast below, which would turn 65,536 into a length of 0.
  if (message.size() > std::numeric_limits<std::uint16_t>::max())
    co_return std::make_error_code(std::errc::message_size);
  std::array<std::uint8_t, 2> length{};
  write_u16(length, 0, static_cast<std::uint16_t>(message.size()));
  // The frame only points at the caller's bytes, so they must stay alive until the write
  // completes.
  const std::array<asio::const_buffer, 2> frame{asio::buffer(length), asio::buffer(message.data(), message.size())};
  auto [error, written] = co_await asio::async_write(socket, frame, kAsTuple);
  co_return error;
}

}  // namespace qv::smartdns
