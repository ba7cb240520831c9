/*
 * Carries packets between a test and whatever drives the adapter, through one control block
 * guarded by a mutex. Pushed packets and failures share a single queue, so receive() hands them
 * out in the order the test pushed them, blocking while nothing is queued and no wake has been
 * requested.
 */
#include "testing/fake_tunnel_adapter.hpp"

namespace qv::testing {

void FakeTunnelAdapter::Control::push_packet(Packet packet) {
  {
    std::lock_guard lock(mutex_);
    incoming_.emplace_back(std::move(packet));
  }
  changed_.notify_all();
}

void FakeTunnelAdapter::Control::push_failure(std::string text, bool adapter_gone) {
  {
    std::lock_guard lock(mutex_);
    incoming_.emplace_back(platform::ReceiveFailure{std::move(text), adapter_gone});
  }
  changed_.notify_all();
}

void FakeTunnelAdapter::Control::fail_sends(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  send_failure_ = std::move(text);
}

std::vector<FakeTunnelAdapter::Packet> FakeTunnelAdapter::Control::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool FakeTunnelAdapter::Control::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

Result<void, platform::ReceiveFailure> FakeTunnelAdapter::receive(
    FunctionRef<void(std::span<const std::uint8_t>)> consume) {
  std::unique_lock lock(control_->mutex_);
  control_->changed_.wait(lock, [&] { return !control_->incoming_.empty() || control_->woken_; });
  // Queued items win over a wake: with one packet queued and woken_ set, the first call delivers
  // the packet and the next fails. Nothing here resets woken_, so later calls on an empty queue
  // fail without blocking.
  if (control_->incoming_.empty()) {
    return qv::err(platform::ReceiveFailure{kWokenText});
  }
  auto next = std::move(control_->incoming_.front());
  control_->incoming_.pop_front();
  // consume runs unlocked, so it may itself push, send or read the control block without
  // deadlocking on mutex_.
  lock.unlock();
  if (auto* failure = std::get_if<platform::ReceiveFailure>(&next)) {
    return qv::err(std::move(*failure));
  }
  consume(std::get<Packet>(next));
  return {};
}

Result<void, std::string> FakeTunnelAdapter::send(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) {
  Packet packet(length);
  {
    // A refused send returns before fill is called and records nothing.
    std::lock_guard lock(control_->mutex_);
    if (control_->send_failure_) {
      return qv::err(*control_->send_failure_);
    }
  }
  fill(packet);
  std::lock_guard lock(control_->mutex_);
  control_->sent_.push_back(std::move(packet));
  return {};
}

void FakeTunnelAdapter::wake() {
  {
    std::lock_guard lock(control_->mutex_);
    control_->woken_ = true;
  }
  control_->changed_.notify_all();
}

}  // namespace qv::testing
