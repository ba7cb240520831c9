// The pipe server with the real request handler under load and abuse, on a Unix-domain socket: replies are
// neither lost nor crossed between connections, and clients that misbehave cost only their own connection.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/handler_fixture.hpp"
#include "daemon/line_client.hpp"
#include "daemon/served_pipe.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class PipeLoadTest : public test::HandlerFixture {
 protected:
  std::shared_ptr<DaemonState> state = make_state(false);
  test::ServedPipe pipe{runtime.executor(), test::daemon_connections(runtime.executor(), state)};
  const std::string& path = pipe.path();
};

// An unknown tag comes back in its error reply, so it tells which request a reply answers.
std::string tagged(int connection, int sequence) { return fmt::format(R"({{"cmd":"T{}-{}"}})", connection, sequence); }
bool answers(const std::optional<std::string>& reply, int connection, int sequence) {
  return reply && reply->find(fmt::format("unknown variant \\\"T{}-{}\\\"", connection, sequence)) != std::string::npos;
}
bool is_pong(const std::optional<std::string>& reply) {
  return reply && reply->find(R"("message":"PONG")") != std::string::npos;
}

TEST_F(PipeLoadTest, RepliesAreNeitherLostNorCrossedAndAbusersHurtOnlyThemselves) {
  std::vector<std::thread> abusers;
  std::atomic<bool> abuse_ok{true};
  // Half a request, then gone.
  abusers.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      test::LineClient client(path);
      client.send(R"({"cmd":"PI)");
    }
  });
  // Not UTF-8: closed without a reply.
  abusers.emplace_back([&] {
    test::LineClient client(path);
    client.send("{\"cmd\":\"PING\"}\n\xC0\xAF\n");
    abuse_ok = abuse_ok && is_pong(client.read_line()) && client.closed_by_server();
  });
  // A 10 MiB line: one error, then the connection goes on.
  abusers.emplace_back([&] {
    test::LineClient client(path, std::chrono::seconds(30));
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 10; ++i) {
      client.send(chunk);
    }
    client.send("\n{\"cmd\":\"PING\"}\n");
    const auto refused = client.read_line();
    abuse_ok = abuse_ok && refused && refused->find("request line longer than 65536 bytes") != std::string::npos &&
               is_pong(client.read_line());
  });
  // One byte every 10 ms.
  abusers.emplace_back([&] {
    test::LineClient client(path);
    for (char byte : std::string("{\"cmd\":\"PING\"}\n")) {
      client.send(std::string(1, byte));
      std::this_thread::sleep_for(milliseconds(10));
    }
    abuse_ok = abuse_ok && is_pong(client.read_line());
  });

  constexpr int kConnections = 16;
  constexpr int kRequests = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int connection = 0; connection < kConnections; ++connection) {
    clients.emplace_back([&, connection] {
      test::LineClient client(path);
      std::string burst;
      for (int sequence = 0; sequence < kRequests; ++sequence) {
        burst += (sequence % 3 == 0 ? std::string(R"({"cmd":"PING"})") : tagged(connection, sequence)) + "\n";
      }
      client.send(burst);
      for (int sequence = 0; sequence < kRequests; ++sequence) {
        const auto reply = client.read_line();
        if (sequence % 3 == 0 ? !is_pong(reply) : !answers(reply, connection, sequence)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : clients) {
    thread.join();
  }
  for (auto& thread : abusers) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(abuse_ok);
}

TEST_F(PipeLoadTest, ChurnedConnectionsLeaveNoDescriptorBehind) {
  {
    test::LineClient warm(path);
    ASSERT_TRUE(is_pong(warm.request(R"({"cmd":"PING"})")));
  }
  std::this_thread::sleep_for(milliseconds(100));  // the warm-up connection's task ends
  const std::size_t baseline = open_descriptors();
  std::vector<std::thread> clients;
  for (int worker = 0; worker < 4; ++worker) {
    clients.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) {
        test::LineClient client(path);
        if (i % 2 == 0) {
          client.request(R"({"cmd":"PING"})");
        }
      }
    });
  }
  for (auto& thread : clients) {
    thread.join();
  }
  // Every connection task has ended and closed its end.
  EXPECT_TRUE(tools::wait_until([&] { return open_descriptors() <= baseline; }))
      << open_descriptors() << " open, " << baseline << " before";
}

}  // namespace
}  // namespace qv::daemon
