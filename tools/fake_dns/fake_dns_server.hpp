#pragma once
// A fake upstream DNS server on a loopback port for tests and benchmarks. It answers every query with the
// configured records after a delay and can misbehave on purpose: wrong response codes, forged datagrams
// (wrong ID, wrong question, QR clear, another opcode, a cut-off header) sent before the genuine answer,
// truncation, oversized answers, malformed raw records, or silence.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::tools {

using Bytes = std::vector<std::uint8_t>;

struct FakeRecord {
  std::uint16_t type = 1;
  Bytes rdata;
  std::uint32_t ttl = 300;

  static FakeRecord a(std::string_view address, std::uint32_t ttl = 300);
  static FakeRecord aaaa(std::string_view address, std::uint32_t ttl = 300);
  static FakeRecord cname(std::string_view name, std::uint32_t ttl = 300);
  // One TXT record holding these character-strings (each at most 255 bytes).
  static FakeRecord txt(std::initializer_list<std::string_view> strings, std::uint32_t ttl = 300);
};

struct FakeDnsBehaviour {
  enum class Forgery { None, WrongId, WrongQuestion, NotResponse, WrongOpcode, CutHeader };

  std::chrono::milliseconds delay{0};
  std::uint8_t rcode = 0;
  std::vector<FakeRecord> answers;  // all owned by the question's name
  bool truncated = false;
  bool silent = false;
  Forgery forgery = Forgery::None;  // sent first, then the genuine answer unless forgery_only
  bool forgery_only = false;
  std::size_t pad_to = 0;  // TXT records are added until the answer is at least this long
  Bytes raw_records;       // appended verbatim after the answers: records a well-behaved server never sends
  std::optional<std::uint16_t> answer_count;  // written instead of the real count of records
};

// The response `behaviour` gives to `query`, or an empty buffer when the query cannot be read.
Bytes build_fake_response(const Bytes& query, const FakeDnsBehaviour& behaviour,
                          FakeDnsBehaviour::Forgery forgery = FakeDnsBehaviour::Forgery::None);

class FakeDnsServer {
 public:
  explicit FakeDnsServer(asio::any_io_executor executor,
                         asio::ip::address address = asio::ip::make_address("127.0.0.1"), std::uint16_t port = 0);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  asio::ip::udp::endpoint endpoint() const;
  void set_behaviour(FakeDnsBehaviour behaviour);
  std::size_t queries_received() const;
  std::vector<Bytes> received() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::tools
