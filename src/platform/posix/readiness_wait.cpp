// epoll, level-triggered, with the sources registered once: cheaper per wait than poll, which adds and
// removes the thread on every source's wait queue each time.

#include "platform/readiness_wait.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/posix/unique_fd.hpp"

namespace qv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class EpollWait final : public ReadinessWait {
 public:
  explicit EpollWait(posix::UniqueFd epoll) : epoll_(std::move(epoll)) {}

  Result<void, std::error_code> wait(std::span<bool> ready) override {
    std::fill(ready.begin(), ready.end(), false);
    std::array<epoll_event, kMaxSources> events;
    const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (count < 0) {
      if (errno == EINTR) {
        return {};
      }
      return qv::err(last_error());
    }
    for (int i = 0; i < count; ++i) {
      const std::size_t index = events[static_cast<std::size_t>(i)].data.u64;
      if (index < ready.size()) {
        ready[index] = true;
      }
    }
    return {};
  }

 private:
  posix::UniqueFd epoll_;
};

}  // namespace

Result<std::unique_ptr<ReadinessWait>, std::error_code> ReadinessWait::create(std::span<const WaitHandle> sources) {
  if (sources.size() > kMaxSources) {
    return qv::err(std::make_error_code(std::errc::invalid_argument));
  }
  posix::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll.get() < 0) {
    return qv::err(last_error());
  }
  for (std::size_t index = 0; index < sources.size(); ++index) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, static_cast<int>(sources[index]), &event) < 0) {
      return qv::err(last_error());
    }
  }
  return std::unique_ptr<ReadinessWait>(std::make_unique<EpollWait>(std::move(epoll)));
}

}  // namespace qv::platform
