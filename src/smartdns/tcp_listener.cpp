#include "smartdns/tcp_listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <utility>

#include "common/async/deadline_watch.hpp"
#include "common/async/channel.hpp"
#include "common/async/select.hpp"
#include "common/async/task_group.hpp"
#include "common/endpoint_text.hpp"
#include "common/log.hpp"
#include "common/log_rate_limiter.hpp"
#include "platform/os_error.hpp"
#include "smartdns/tcp_framing.hpp"

namespace qv::smartdns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptRetry{100};

// What the connection's writer is handed, from any thread.
struct Outgoing {
  enum class Kind { Answer, NoAnswer, Wake };
  Kind kind;
  Bytes answer;
};

// The one answer a race owes a TCP query: delivered once, or as no answer when the race drops it.
class OwedAnswer {
 public:
  explicit OwedAnswer(async::Sender<Outgoing> writer) : writer_(std::move(writer)) {}
  OwedAnswer(const OwedAnswer&) = delete;
  OwedAnswer& operator=(const OwedAnswer&) = delete;
  ~OwedAnswer() { deliver(std::nullopt); }

  void deliver(std::optional<ByteView> answer) {
    if (std::exchange(delivered_, true))
      return;
    writer_.send(answer ? Outgoing{Outgoing::Kind::Answer, Bytes(answer->begin(), answer->end())}
                        : Outgoing{Outgoing::Kind::NoAnswer, {}});
  }

 private:
  async::Sender<Outgoing> writer_;
  bool delivered_ = false;
};

// One connection. Its reader and writer run on the connection task's strand, so the counts below are
// touched by that strand only; races hand their answers over through the channel.
class TcpConnection final : public QuerySource {
 public:
  TcpConnection(QueryContext context, tcp::socket socket, TcpLimits limits, async::Channel<Outgoing> outgoing,
                async::Channel<bool> room)
      : context_(std::move(context)),
        socket_(std::move(socket)),
        limits_(limits),
        outgoing_(std::move(outgoing)),
        room_(std::move(room)) {
    asio::error_code ignored;
    const auto peer = socket_.remote_endpoint(ignored);
    client_ = udp::endpoint(peer.address(), peer.port());
  }

  asio::awaitable<void> run() { co_await (read_queries() && write_answers()); }

  Transport transport() const override { return Transport::Tcp; }
  const udp::endpoint& client() const override { return client_; }
  void send(ByteView answer) override {
    ++pending_;
    outgoing_.sender.send(Outgoing{Outgoing::Kind::Answer, Bytes(answer.begin(), answer.end())});
  }
  std::function<void(std::optional<ByteView>)> reply_later() override {
    ++pending_;
    auto owed = std::make_shared<OwedAnswer>(outgoing_.sender);
    return [owed](std::optional<ByteView> answer) { owed->deliver(answer); };
  }

 private:
  // The next query; nothing once the client has closed the connection or it broke.
  static asio::awaitable<std::optional<Bytes>> next_query(tcp::socket& socket) {
    auto frame = co_await read_dns_frame(socket);
    if (!frame.has_value())
      co_return std::nullopt;
    co_return std::move(*frame);
  }

  asio::awaitable<void> read_queries() {
    Bytes scratch;
    while (!broken_) {
      if (pending_ >= kMaxTcpQueriesPending) {
        co_await room_.receiver.recv();
        continue;
      }
      auto query = co_await async::with_timeout(next_query(socket_), limits_.idle);
      if (!query) {
        idle_ = true;
        break;
      }
      if (!*query)
        break;
      answer_query(context_, **query, *this, scratch);
    }
    reading_done_ = true;
    outgoing_.sender.send(Outgoing{Outgoing::Kind::Wake, {}});
  }

  // Writes answers until the reader has stopped and every query read has been answered (an idle
  // connection has none left to wait for). An answer still not written when the limit passes closes the
  // socket, which also ends the reader's wait; one timer watches every write of the connection.
  asio::awaitable<void> write_answers() {
    const auto executor = co_await asio::this_coro::executor;
    async::DeadlineWatch late(executor, async::DeadlineWatch::tick_for(limits_.write), [this] {
      asio::error_code ignored;
      socket_.close(ignored);
    });
    while (!reading_done_ || (pending_ > 0 && !idle_)) {
      auto item = co_await outgoing_.receiver.recv();
      if (!item)
        break;
      if (item->kind == Outgoing::Kind::Wake)
        continue;
      if (pending_-- == kMaxTcpQueriesPending)
        room_.sender.send(true);
      if (item->kind != Outgoing::Kind::Answer)
        continue;
      late.expire_after(limits_.write);
      const std::error_code error = co_await write_dns_frame(socket_, item->answer);
      late.clear();
      if (error) {
        // The client is gone or does not read: the reader stops as well, also when it waits for room.
        broken_ = true;
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        room_.sender.send(true);
        break;
      }
    }
  }

  QueryContext context_;
  tcp::socket socket_;
  TcpLimits limits_;
  udp::endpoint client_;
  async::Channel<Outgoing> outgoing_;
  async::Channel<bool> room_;
  std::size_t pending_ = 0;  // answers owed and not yet written
  bool reading_done_ = false;
  bool idle_ = false;
  bool broken_ = false;
};

// Tells the accept loop that a connection has ended, however its task ended.
class EndNotice {
 public:
  explicit EndNotice(async::Sender<bool> ended) : ended_(std::move(ended)) {}
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() { ended_.send(true); }

 private:
  async::Sender<bool> ended_;
};

asio::awaitable<void> serve_connection(QueryContext context, tcp::socket socket, TcpLimits limits,
                                       async::Sender<bool> ended) {
  EndNotice notice(std::move(ended));
  const auto executor = co_await asio::this_coro::executor;
  TcpConnection connection(std::move(context), std::move(socket), limits, async::make_channel<Outgoing>(executor),
                           async::make_channel<bool>(executor));
  co_await connection.run();
}

}  // namespace

asio::awaitable<void> serve_tcp(QueryContext context, tcp::acceptor& listener, TcpLimits limits,
                                [[maybe_unused]] std::shared_ptr<const void> keep_open) {
  const auto executor = co_await asio::this_coro::executor;
  auto ended = async::make_channel<bool>(executor);
  async::TaskGroup connections;
  LogRateLimiter error_log;
  std::size_t open = 0;
  for (;;) {
    while (ended.receiver.try_recv())
      --open;
    if (open >= kMaxTcpConnections) {
      co_await ended.receiver.recv();
      --open;
      continue;
    }
    auto [error, socket] = co_await listener.async_accept(async::base_executor(executor), kAsTuple);
    if (error == asio::error::operation_aborted)
      co_return;
    if (error) {
      // Out of descriptors, or the like: waiting a moment keeps the loop from spinning on it.
      if (error_log.allow(std::chrono::steady_clock::now()))
        QV_ERROR(kServerTarget, "Error accepting DNS connection: {}", os_error_text(error));
      asio::steady_timer pause(executor, kAcceptRetry);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    ++open;
    connections.spawn(executor, serve_connection(context, std::move(socket), limits, ended.sender));
  }
}

}  // namespace qv::smartdns
