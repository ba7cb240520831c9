#pragma once
// A SmartDNS server on an ephemeral loopback port, on a multi-threaded runtime with several receive loops,
// forwarding to fake upstreams only; its log lines are collected.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "smartdns/server.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::smartdns::testing {

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr std::size_t kReceiveLoops = 3;

  void TearDown() override {
    stop();
    // Races finish on their own; a race still waiting when the runtime goes would be left behind.
    if (races_) {
      EXPECT_TRUE(tools::wait_until([&] { return races_->running() == 0; }));
    }
    upstreams_.clear();
  }

  tools::FakeDnsServer& add_upstream(tools::FakeDnsBehaviour behaviour = {}) {
    upstreams_.push_back(std::make_unique<tools::FakeDnsServer>(runtime_.executor()));
    upstreams_.back()->set_behaviour(std::move(behaviour));
    return *upstreams_.back();
  }
  tools::FakeDnsServer& upstream() { return upstreams_.empty() ? add_upstream() : *upstreams_.front(); }

  // Starts the server, forwarding to the upstreams added so far (one answering upstream when none was).
  asio::ip::udp::endpoint start(ProbeSettings probes = {}, TcpLimits tcp_limits = {}) {
    upstream();
    Endpoints upstreams;
    for (const auto& server : upstreams_)
      upstreams.push_back(server->endpoint());
    SmartDnsServer server(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), {}, upstreams, probes);
    server.tcp_limits = tcp_limits;
    resolver_ = server.resolver;
    races_ = server.races;
    auto sockets = bind_smartdns_socket(runtime_.executor(), server.listen_addr, kReceiveLoops);
    if (!sockets.has_value()) {
      ADD_FAILURE() << "bind: " << sockets.error().message();
      return {};
    }
    const auto local = sockets->local_endpoint();
    closed_ = sockets->closed();
    server_ = async::spawn(runtime_.executor(), run_smartdns_server(std::move(server), std::move(*sockets)));
    return local;
  }

  // Aborts the server and waits until its sockets are closed.
  void stop() {
    if (!closed_)
      return;
    server_.abort();
    EXPECT_EQ(runtime_.run(server_.join()), async::TaskEnd::Aborted);
    EXPECT_TRUE(runtime_.run(async::with_timeout(closed_->wait(), std::chrono::seconds(5))));
    closed_.reset();
  }

  void answer_with(std::vector<tools::FakeRecord> records, std::uint8_t rcode = 0) {
    tools::FakeDnsBehaviour behaviour;
    behaviour.answers = std::move(records);
    behaviour.rcode = rcode;
    upstream().set_behaviour(behaviour);
  }

  std::vector<std::string> log_lines() const { return log_.lines(); }
  bool logged(std::string_view part) const { return log_.count(part) > 0; }

  static std::vector<asio::ip::address_v4> addresses(const Bytes& response) {
    return answer_ipv4_addresses(*parse_answers(response));
  }

  tools::LogCapture log_{"info"};
  tools::Runtime runtime_{4};
  std::vector<std::unique_ptr<tools::FakeDnsServer>> upstreams_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<InFlightRaces> races_;
  async::Task server_;
  std::optional<async::StopReceiver> closed_;
};

}  // namespace qv::smartdns::testing
