#pragma once
// A layer-3 tunnel adapter: the PC's stack sends IPv4 packets into it (for the addresses routed through
// it) and takes packets written into it as if they had arrived over the network. Wintun on Windows, a TUN
// device on Linux.
//
// Threads: receive() runs on one thread at a time (the data path's or the pump's); send() may run on
// other threads at the same time; wake() from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/address_v4.hpp>

#include "common/function_ref.hpp"
#include "common/result.hpp"
#include "platform/process_runner.hpp"
#include "platform/readiness_wait.hpp"

namespace qv::platform {

struct ReceiveFailure {
  std::string text;  // the driver's
  // The adapter itself went away (deleted, disabled, or lost when the PC resumed from sleep): no receive on
  // it will ever succeed again.
  bool adapter_gone = false;
  bool operator==(const ReceiveFailure&) const = default;
};

class TunnelAdapter {
 public:
  virtual ~TunnelAdapter() = default;

  // Waits for the next packet and hands `consume` a view of it, valid only during that call; the packet is
  // given back to the driver before receive() returns. Once wake() was called, packets that are already
  // waiting still come out and then it fails at once.
  virtual Result<void, ReceiveFailure> receive(FunctionRef<void(std::span<const std::uint8_t>)> consume) = 0;

  // Asks for room for a packet of `length` bytes, lets `fill` write all of it and sends it. The failure
  // (no room, the driver's error) is a text; nothing is sent then.
  virtual Result<void, std::string> send(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) = 0;

  // Makes a waiting receive() return; never fails.
  virtual void wake() = 0;

  // Where the adapter can be waited on together with other sources (ReadinessWait; Linux: the TUN
  // device's descriptor, readable while a packet waits, and the wake's, readable once wake() was called).
  // receive() reads before it waits, so once either has shown it returns without blocking. Nothing where
  // the adapter cannot be waited on so (Wintun's ring and its event).
  struct Readiness {
    WaitHandle packets;
    WaitHandle woken;
  };
  virtual std::optional<Readiness> readiness() const { return std::nullopt; }

  // The adapter's interface index; 0 when it could not be found.
  virtual std::uint32_t interface_index() const = 0;
};

struct TunnelAdapterOptions {
  std::string name;
  asio::ip::address_v4 address;
  std::uint8_t prefix_length = 24;
  std::uint16_t mtu = 1452;
  // Runs the commands that give the adapter its address and MTU (netsh on Windows, ip on Linux).
  std::shared_ptr<const ProcessRunner> processes = system_process_runner();
  // Windows: the folder whose wintun.dll, or assets\wintun.dll, is loaded; by default the running
  // program's own (win32/wintun_library.hpp).
  std::optional<std::string> program_folder;
};

// Creates the adapter (or opens an existing one of that name), sets its address and MTU (their failures
// are ignored) and starts its session. The failure is the complete text of the interceptor's error:
// "Failed to load wintun.dll: {}", "Failed to create/open Wintun adapter: {}" or
// "Wintun session start error: {}".
Result<std::unique_ptr<TunnelAdapter>, std::string> open_tunnel_adapter(const TunnelAdapterOptions& options);

}  // namespace qv::platform
