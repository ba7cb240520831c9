#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "smartdns/dns_clients.hpp"
#include "smartdns/server_fixture.hpp"

namespace qv::smartdns {
namespace {

using std::chrono::milliseconds;
using testing::Bytes;
using testing::UdpClient;
using tools::FakeDnsBehaviour;
using tools::FakeRecord;

// A process with the usual descriptor limit of 1024, as the daemon gets it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = std::min(soft, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limited);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

class SmartDnsBurstTest : public testing::ServerFixture {};

// 5,000 distinct names against seven silent upstreams: without a cap every one would hold seven sockets
// for the 1.5 s timeout, far past the limit. Hits must go on being answered, and the tunnel must still be
// able to bind its sockets.
TEST_F(SmartDnsBurstTest, DistinctMissesCannotTakeEveryDescriptor) {
  DescriptorLimit limit(1024);
  for (int i = 0; i < 7; ++i)
    add_upstream(FakeDnsBehaviour{.silent = true});
  const auto local = start();
  resolver_->cache->insert(
      CacheKey{"hit.example.com", 1, 1},
      CacheEntry(tools::build_fake_response(testing::query(1, "hit.example.com", 1),
                                            FakeDnsBehaviour{.answers = {FakeRecord::a("93.184.216.9")}}),
                 3600));

  std::atomic<bool> bursting{true};
  std::atomic<int> hits_missed{0};
  std::atomic<int> hits{0};
  std::thread player([&] {
    UdpClient client(local);
    while (bursting) {
      if (client.ask(testing::query(0x4848, "hit.example.com", 1), milliseconds(500)))
        ++hits;
      else
        ++hits_missed;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });

  constexpr int kNames = 5000;
  std::vector<Bytes> burst;
  for (int i = 0; i < kNames; ++i)
    burst.push_back(testing::query(static_cast<std::uint16_t>(i), fmt::format("burst{}.example.com", i), 1));
  UdpClient flood(local);
  // Everything past the cap is refused at once; the admitted races stay silent until their timeout, and
  // a burst that outlasts one timeout has the next ones admitted. Each admitted race asks every upstream
  // once, so every query is either answered or counted at an upstream. The queries go out as a window
  // of unsettled ones, so the server's receive buffer never overflows.
  constexpr std::size_t kWindow = 100;
  const auto admitted = [&] { return upstreams_.front()->queries_received(); };
  std::size_t sent = 0;
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered + admitted() < kNames && std::chrono::steady_clock::now() < deadline) {
    while (sent < kNames && sent < answered + admitted() + kWindow)
      flood.send(burst[sent++]);
    answered += flood.receive(1, milliseconds(50)).size();
  }
  EXPECT_EQ(answered + admitted(), static_cast<std::size_t>(kNames));
  EXPECT_GE(answered, static_cast<std::size_t>(kNames / 2));  // refused at once, not left to time out
  asio::io_context io;
  std::vector<asio::ip::udp::socket> tunnel;
  for (int i = 0; i < 16; ++i) {
    asio::error_code error;
    tunnel.emplace_back(io);
    tunnel.back().open(asio::ip::udp::v4(), error);
    if (!error)
      tunnel.back().bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), error);
    EXPECT_FALSE(error) << error.message();
  }
  EXPECT_LE(races_->running(), kMaxRacesInFlight);

  bursting = false;
  player.join();
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(hits_missed.load(), 0);
  EXPECT_FALSE(logged("I/O error"));  // no exchange ran out of descriptors
}

}  // namespace
}  // namespace qv::smartdns
