#pragma once
// An in-memory TunnelAdapter for tests of the interceptor core: the test queues raw packets (or read
// failures) for receive() and sees every packet sent. The control block is shared, so the test keeps it
// after the adapter has been moved into an interceptor.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tunnel_adapter.hpp"

namespace qv::testing {

class FakeTunnelAdapter final : public platform::TunnelAdapter {
 public:
  using Packet = std::vector<std::uint8_t>;

  class Control {
   public:
    void push_packet(Packet packet);
    void push_failure(std::string text, bool adapter_gone = false);
    void fail_sends(std::optional<std::string> text);
    std::vector<Packet> sent() const;
    bool woken() const;

   private:
    friend class FakeTunnelAdapter;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::variant<Packet, platform::ReceiveFailure>> incoming_;
    std::vector<Packet> sent_;
    std::optional<std::string> send_failure_;
    bool woken_ = false;
  };

  inline static const char* const kWokenText = "fake adapter woken";

  explicit FakeTunnelAdapter(std::shared_ptr<Control> control, std::uint32_t index = 0)
      : control_(std::move(control)), index_(index) {}

  Result<void, platform::ReceiveFailure> receive(FunctionRef<void(std::span<const std::uint8_t>)> consume) override;
  Result<void, std::string> send(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) override;
  void wake() override;
  std::uint32_t interface_index() const override { return index_; }

 private:
  std::shared_ptr<Control> control_;
  std::uint32_t index_;
};

}  // namespace qv::testing
