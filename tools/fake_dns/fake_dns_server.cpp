#include "fake_dns/fake_dns_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "common/async/task.hpp"
#include "platform/socket_sharing.hpp"
#include "smartdns/dns_proto.hpp"
#include "smartdns/tcp_framing.hpp"

namespace qv::tools {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kOptPayloadSize = 4096;

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

void put_record(Bytes& out, const FakeRecord& record) {
  out.push_back(0xC0);  // owner: the question's name at offset 12
  out.push_back(0x0C);
  put_u16(out, record.type);
  put_u16(out, 1);
  put_u32(out, record.ttl);
  put_u16(out, static_cast<std::uint16_t>(record.rdata.size()));
  out.insert(out.end(), record.rdata.begin(), record.rdata.end());
}

void put_opt(Bytes& out) {
  out.push_back(0);  // the root name
  put_u16(out, smartdns::kTypeOpt);
  put_u16(out, kOptPayloadSize);
  put_u32(out, 0);
  put_u16(out, 0);
}

Bytes encode_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

}  // namespace

FakeRecord FakeRecord::a(std::string_view address, std::uint32_t ttl) {
  const auto bytes = asio::ip::make_address_v4(std::string(address)).to_bytes();
  return {1, Bytes(bytes.begin(), bytes.end()), ttl};
}

FakeRecord FakeRecord::aaaa(std::string_view address, std::uint32_t ttl) {
  const auto bytes = asio::ip::make_address_v6(std::string(address)).to_bytes();
  return {28, Bytes(bytes.begin(), bytes.end()), ttl};
}

FakeRecord FakeRecord::cname(std::string_view name, std::uint32_t ttl) { return {5, encode_name(name), ttl}; }

FakeRecord FakeRecord::txt(std::initializer_list<std::string_view> strings, std::uint32_t ttl) {
  Bytes rdata;
  for (const std::string_view text : strings) {
    rdata.push_back(static_cast<std::uint8_t>(text.size()));
    rdata.insert(rdata.end(), text.begin(), text.end());
  }
  return {kTypeTxt, std::move(rdata), ttl};
}

Bytes build_fake_response(const Bytes& query, const FakeDnsBehaviour& behaviour, FakeDnsBehaviour::Forgery forgery,
                          bool over_tcp) {
  auto parsed = smartdns::parse_query(query);
  if (!parsed.has_value())
    return {};
  using Forgery = FakeDnsBehaviour::Forgery;

  Bytes out;
  put_u16(out, forgery == Forgery::WrongId ? static_cast<std::uint16_t>(parsed->id ^ 0x5A5A) : parsed->id);
  std::uint16_t flags = 0x8180 | behaviour.rcode;
  const bool cut_short = behaviour.truncated && !over_tcp;
  if (cut_short)
    flags |= smartdns::kFlagTruncated;
  if (forgery == Forgery::NotResponse)
    flags &= 0x7FFF;
  if (forgery == Forgery::WrongOpcode)
    flags |= 0x1000;  // opcode 2 (status)
  put_u16(out, flags);
  put_u16(out, 1);
  put_u16(out, 0);  // counts, set below
  put_u16(out, 0);
  put_u16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(parsed->question_end));
  if (forgery == Forgery::WrongQuestion)
    out[parsed->question_end - 3] ^= 0x01;  // another QTYPE
  if (cut_short)
    return out;
  for (const auto& record : behaviour.answers)
    put_record(out, record);
  std::size_t count = behaviour.answers.size();
  while (out.size() < behaviour.pad_to) {
    FakeRecord txt{kTypeTxt, Bytes(256, 'x'), 300};
    txt.rdata[0] = 255;  // one character-string of 255 bytes
    put_record(out, txt);
    ++count;
  }
  out.insert(out.end(), behaviour.raw_records.begin(), behaviour.raw_records.end());
  count = behaviour.answer_count.value_or(count);
  smartdns::write_u16(out, 6, static_cast<std::uint16_t>(count));
  if (smartdns::edns_udp_size(query)) {
    put_opt(out);
    smartdns::write_u16(out, 10, 1);
  }
  if (forgery == Forgery::CutHeader)
    out.resize(11);
  return out;
}

// Shared by the serving tasks; the sockets close when the last of them has let go.
struct FakeDnsServer::State {
  explicit State(const asio::any_io_executor& executor) : socket(executor), listener(executor) {}

  udp::socket socket;
  tcp::acceptor listener;
  mutable std::mutex mutex;
  FakeDnsBehaviour behaviour;    // under mutex
  std::vector<Bytes> received;   // under mutex
  std::size_t tcp_received = 0;  // under mutex
  async::Task udp_task;
  async::Task tcp_task;

  FakeDnsBehaviour take(const Bytes& query, bool over_tcp) {
    std::lock_guard lock(mutex);
    received.push_back(query);
    tcp_received += over_tcp ? 1 : 0;
    return behaviour;
  }

  static asio::awaitable<void> pause(const FakeDnsBehaviour& behaviour) {
    if (behaviour.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, behaviour.delay);
      co_await timer.async_wait(kAsTuple);
    }
  }

  static asio::awaitable<void> serve_udp(std::shared_ptr<State> self) {
    Bytes buffer(65535);
    udp::endpoint client;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto [error, size] = co_await self->socket.async_receive_from(asio::buffer(buffer), client, kAsTuple);
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        co_return;
      if (error)
        continue;
      Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      FakeDnsBehaviour behaviour = self->take(query, false);
      async::spawn(executor, answer_datagram(self, std::move(query), client, std::move(behaviour)));
    }
  }

  static asio::awaitable<void> answer_datagram(std::shared_ptr<State> self, Bytes query, udp::endpoint client,
                                               FakeDnsBehaviour behaviour) {
    if (behaviour.silent)
      co_return;
    co_await pause(behaviour);
    asio::error_code ignored;
    if (behaviour.forgery != FakeDnsBehaviour::Forgery::None) {
      const Bytes forged = build_fake_response(query, behaviour, behaviour.forgery);
      self->socket.send_to(asio::buffer(forged), client, 0, ignored);
      if (behaviour.forgery_only)
        co_return;
    }
    const Bytes genuine = build_fake_response(query, behaviour);
    if (!genuine.empty())
      self->socket.send_to(asio::buffer(genuine), client, 0, ignored);
  }

  static asio::awaitable<void> serve_tcp(std::shared_ptr<State> self) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto [error, connection] = co_await self->listener.async_accept(async::base_executor(executor), kAsTuple);
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        co_return;
      if (!error)
        async::spawn(executor, answer_connection(self, std::move(connection)));
    }
  }

  // Answers the connection's queries one after the other until the client closes it.
  static asio::awaitable<void> answer_connection(std::shared_ptr<State> self, tcp::socket connection) {
    for (;;) {
      auto query = co_await smartdns::read_dns_frame(connection);
      if (!query.has_value())
        co_return;
      const FakeDnsBehaviour behaviour = self->take(*query, true);
      if (behaviour.silent)
        continue;
      co_await pause(behaviour);
      if (auto error = co_await smartdns::write_dns_frame(connection, build_fake_response(*query, behaviour, {}, true)))
        co_return;
    }
  }
};

FakeDnsServer::FakeDnsServer(asio::any_io_executor executor, asio::ip::address address, std::uint16_t port)
    : state_(std::make_shared<State>(async::base_executor(executor))) {
  // With port 0, a port free for UDP may be taken for TCP; then another one is tried.
  for (int tries = 0;; ++tries) {
    const udp::endpoint local(address, port);
    state_->socket.open(local.protocol());
    state_->socket.bind(local);
    const tcp::endpoint same(address, state_->socket.local_endpoint().port());
    asio::error_code error;
    state_->listener.open(same.protocol());
    error = platform::allow_listener_rebind(state_->listener);
    if (!error)
      state_->listener.bind(same, error);
    if (!error)
      break;
    if (port != 0 || tries == 16)
      throw asio::system_error(error);
    state_->socket.close();
    state_->listener.close();
  }
  state_->listener.listen();
  state_->udp_task = async::spawn(executor, State::serve_udp(state_));
  state_->tcp_task = async::spawn(executor, State::serve_tcp(state_));
}

FakeDnsServer::~FakeDnsServer() {
  // The sockets close once the serving tasks and the answers still being sent have let go of the state.
  state_->udp_task.abort();
  state_->tcp_task.abort();
}

udp::endpoint FakeDnsServer::endpoint() const { return state_->socket.local_endpoint(); }

void FakeDnsServer::set_behaviour(FakeDnsBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

std::size_t FakeDnsServer::queries_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received.size();
}

std::vector<Bytes> FakeDnsServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeDnsServer::tcp_queries_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->tcp_received;
}

}  // namespace qv::tools
