/*
 * Serves DNS over UDP, shaping its replies by a behaviour that can be swapped while it runs. One
 * coroutine receives datagrams, logs them and snapshots the behaviour under the mutex, then spawns
 * a coroutine per query, so a delayed answer does not hold up the next receive. That second
 * coroutine sends the forged response first, if one is asked for, then the genuine one, both made
 * by build_fake_response. The coroutines share ownership of the state, so it outlives the server
 * object until the posted close has ended the receive loop.
 */
#include "fake_dns/fake_dns_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "smartdns/dns_proto.hpp"

namespace qv::tools {
namespace {

using asio::ip::udp;
// Makes co_await hand back the error code as a value instead of throwing, so the receive loop can
// decide which errors end it.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint16_t kTypeTxt = 16;

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put_u32(Bytes& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// The owner pointer resolves only if the question directly follows the 12-byte header, as
// build_fake_response arranges.
void put_record(Bytes& out, const FakeRecord& record) {
  out.push_back(0xC0);  // owner: the question's name at offset 12
  out.push_back(0x0C);
  put_u16(out, record.type);
  put_u16(out, 1);
  put_u32(out, record.ttl);
  put_u16(out, static_cast<std::uint16_t>(record.rdata.size()));
  out.insert(out.end(), record.rdata.begin(), record.rdata.end());
}

// Each label gets a length byte and a zero byte ends the name: "ab.org" becomes 2 a b 3 o r g 0. A
// trailing dot changes nothing, and an empty name gives the lone zero of the root.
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

Bytes build_fake_response(const Bytes& query, const FakeDnsBehaviour& behaviour, FakeDnsBehaviour::Forgery forgery) {
  auto parsed = smartdns::parse_query(query);
  if (!parsed.has_value())
    return {};
  using Forgery = FakeDnsBehaviour::Forgery;

  std::vector<FakeRecord> records = behaviour.answers;
  Bytes out;
  // XOR with a non-zero constant changes whatever ID the query had.
  put_u16(out, forgery == Forgery::WrongId ? static_cast<std::uint16_t>(parsed->id ^ 0x5A5A) : parsed->id);
  // Response, recursion desired and recursion available are set; the rcode fills the low four
  // bits, so rcode 3 gives 0x8183.
  std::uint16_t flags = 0x8180 | behaviour.rcode;
  if (behaviour.truncated)
    flags |= 0x0200;
  if (forgery == Forgery::NotResponse)
    flags &= 0x7FFF;
  if (forgery == Forgery::WrongOpcode)
    flags |= 0x1000;  // opcode 2 (status)
  put_u16(out, flags);
  put_u16(out, 1);
  put_u16(out, 0);  // answer count, set below
  put_u16(out, 0);
  put_u16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(parsed->question_end));
  // The question ends with two bytes of QTYPE and two of QCLASS, so the third byte from its end is
  // the low byte of QTYPE: AAAA (28) becomes 29. Offsets in the query and in the response agree
  // because both headers are 12 bytes.
  if (forgery == Forgery::WrongQuestion)
    out[parsed->question_end - 3] ^= 0x01;  // another QTYPE
  for (const auto& record : records)
    put_record(out, record);
  std::size_t count = records.size();
  // A padding record takes 268 bytes: 12 of fixed fields and 256 of data. A 40-byte answer with
  // pad_to 512 gets two and ends at 576.
  while (out.size() < behaviour.pad_to) {
    FakeRecord txt{kTypeTxt, Bytes(256, 'x'), 300};
    txt.rdata[0] = 255;  // one character-string of 255 bytes
    put_record(out, txt);
    ++count;
  }
  // Raw records are not counted; answer_count has to be set for the header to include them.
  out.insert(out.end(), behaviour.raw_records.begin(), behaviour.raw_records.end());
  count = behaviour.answer_count.value_or(count);
  out[6] = static_cast<std::uint8_t>(count >> 8);
  out[7] = static_cast<std::uint8_t>(count & 0xFF);
  if (forgery == Forgery::CutHeader)
    out.resize(11);
  return out;
}

struct FakeDnsServer::State {
  explicit State(asio::any_io_executor executor) : socket(executor) {}

  udp::socket socket;
  mutable std::mutex mutex;
  FakeDnsBehaviour behaviour;
  std::vector<Bytes> received;

  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    Bytes buffer(65535);
    udp::endpoint client;
    for (;;) {
      auto [error, size] = co_await self->socket.async_receive_from(asio::buffer(buffer), client, kAsTuple);
      // Closing the socket ends the loop here; other receive errors, such as a reported
      // unreachable port, leave it listening.
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        co_return;
      if (error)
        continue;
      Bytes query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      FakeDnsBehaviour behaviour;
      {
        // The snapshot ties an answer to the behaviour in force when its query arrived, even if
        // set_behaviour runs during the delay.
        std::lock_guard lock(self->mutex);
        self->received.push_back(query);
        behaviour = self->behaviour;
      }
      asio::co_spawn(self->socket.get_executor(), answer(self, std::move(query), client, std::move(behaviour)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> answer(std::shared_ptr<State> self, Bytes query, udp::endpoint client,
                                      FakeDnsBehaviour behaviour) {
    // The query is already logged, so it still counts in queries_received().
    if (behaviour.silent)
      co_return;
    if (behaviour.delay.count() > 0) {
      asio::steady_timer timer(self->socket.get_executor(), behaviour.delay);
      co_await timer.async_wait(kAsTuple);
    }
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
};

FakeDnsServer::FakeDnsServer(asio::any_io_executor executor, asio::ip::address address, std::uint16_t port)
    : state_(std::make_shared<State>(executor)) {
  const udp::endpoint local(address, port);
  state_->socket.open(local.protocol());
  // Binding before the coroutine starts means endpoint() gives the real port at once, also when
  // port 0 was asked for.
  state_->socket.bind(local);
  asio::co_spawn(executor, State::serve(state_), asio::detached);
}

FakeDnsServer::~FakeDnsServer() {
  // The close is posted so that it runs on the executor the receive loop uses; the captured
  // pointer keeps the socket alive until then.
  asio::post(state_->socket.get_executor(), [state = state_] {
    asio::error_code ignored;
    state->socket.close(ignored);
  });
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

}  // namespace qv::tools
