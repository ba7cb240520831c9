// The Linux stand-in for the Wintun adapter: a TUN device (IFF_TUN | IFF_NO_PI, so every read and write is
// one bare IPv4 packet), its address and MTU set with `ip`, and an eventfd that wakes a waiting read.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/program_time_limits.hpp"
#include "platform/tunnel_adapter.hpp"

namespace qv::platform {
namespace {

// The largest length an IPv4 packet's 16-bit total length field can hold, so a read into a buffer
// of this size never cuts a packet short.
constexpr std::size_t kMaxPacket = 65535;

std::string errno_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

class TunAdapter final : public TunnelAdapter {
 public:
  // Takes ownership of both descriptors, which are closed with the adapter.
  TunAdapter(int tun, int wake, std::uint32_t index) : tun_(tun), wake_(wake), index_(index) {}

  Result<void, ReceiveFailure> receive(FunctionRef<void(std::span<const std::uint8_t>)> consume) override {
    for (;;) {
      const ssize_t length = ::read(tun_.get(), buffer_.data(), buffer_.size());
      if (length >= 0) {
        consume(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(length)));
        return {};
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        // A device deleted under its holder leaves the descriptor detached: every read gives EBADFD.
        return qv::err(ReceiveFailure{errno_text(errno), errno == EBADFD});
      }
      if (woken_.load()) {
        return qv::err(ReceiveFailure{"The session is shutting down"});
      }
      std::array<pollfd, 2> wait{pollfd{tun_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      if (::poll(wait.data(), wait.size(), -1) < 0 && errno != EINTR) {
        return qv::err(ReceiveFailure{errno_text(errno)});
      }
    }
  }

  // The caller writes the packet in place through `fill`, which gets exactly `length` bytes. Only
  // an interrupted write is retried; a device that cannot take the packet now (EAGAIN) gives an
  // error, not a wait.
  Result<void, std::string> send(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) override {
    if (length > kMaxPacket) {
      return qv::err(fmt::format("a packet of {} bytes does not fit the device", length));
    }
    // A buffer of this call's own, so sending does not disturb a packet that receive() is handing
    // out from buffer_.
    std::array<std::uint8_t, kMaxPacket> packet;
    fill(std::span<std::uint8_t>(packet.data(), length));
    for (;;) {
      const ssize_t written = ::write(tun_.get(), packet.data(), length);
      if (written >= 0) {
        return {};
      }
      if (errno != EINTR) {
        return qv::err(errno_text(errno));
      }
    }
  }

  void wake() override {
    // The flag goes up before the eventfd is written, so a reader roused by the write finds it set
    // and does not go back to waiting.
    woken_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  }

  std::optional<Readiness> readiness() const override { return Readiness{tun_.get(), wake_.get()}; }

  std::uint32_t interface_index() const override { return index_; }

 private:
  posix::UniqueFd tun_;
  posix::UniqueFd wake_;
  const std::uint32_t index_;
  std::atomic<bool> woken_{false};
  std::array<std::uint8_t, kMaxPacket> buffer_;  // the pump's thread only
};

void run_ignoring_outcome(const ProcessRunner& processes, std::vector<std::string> args) {
  (void)processes.run(ProcessRequest{
      "ip", std::move(args), {.no_console_window = true, .capture_stdout = false, .timeout = kAdapterSetupLimit}});
}

}  // namespace

Result<std::unique_ptr<TunnelAdapter>, std::string> open_tunnel_adapter(const TunnelAdapterOptions& options) {
  const auto failed = [](std::string_view what, int code) {
    return qv::err(fmt::format("{}: {}", what, errno_text(code)));
  };
  // The name needs room for its closing NUL: with IFNAMSIZ at 16, 15 bytes pass and 16 are
  // refused.
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return failed("Failed to create/open Wintun adapter", EINVAL);
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) {
    return failed("Failed to create/open Wintun adapter", errno);
  }
  // Owns the descriptor from here on, so the error returns below close it.
  posix::UniqueFd tun_fd(tun);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed request supplies the NUL after the copied name.
  std::memcpy(request.ifr_name, options.name.data(), options.name.size());
  if (::ioctl(tun, TUNSETIFF, &request) < 0) {
    return failed("Failed to create/open Wintun adapter", errno);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    return failed("Wintun session start error", errno);
  }
  // `replace` also succeeds when the address is already set, where `add` would fail.
  run_ignoring_outcome(*options.processes,
                       {"addr", "replace", fmt::format("{}/{}", options.address.to_string(), options.prefix_length),
                        "dev", options.name});
  run_ignoring_outcome(*options.processes,
                       {"link", "set", "dev", options.name, "mtu", std::to_string(options.mtu), "up"});
  const std::uint32_t index = ::if_nametoindex(options.name.c_str());
  std::unique_ptr<TunnelAdapter> adapter = std::make_unique<TunAdapter>(tun_fd.release(), wake, index);
  return adapter;
}

}  // namespace qv::platform
