// The Wintun adapter behind the interceptor: created (or an existing one of the name opened), given its
// address and MTU with netsh, and read and written through one Wintun session.

#include <windows.h>
#include <winsock2.h>

// The IP helper's table types need the socket address definitions first.
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/program_time_limits.hpp"
#include "platform/system_error_text.hpp"
#include "platform/tunnel_adapter.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"
#include "platform/win32/wintun_library.hpp"
#include "platform/win32/wintun_log.hpp"

namespace qv::platform {
namespace {

using win32::WintunLibrary;

constexpr DWORD kRingCapacity = 0x4000000;  // 64 MiB
constexpr int kEmptyReadsBeforeWaiting = 5;
// Nothing documents that the driver sets the read-wait event when the adapter goes away, so an idle pump
// looks at the ring again this often: an adapter disabled while the game is quiet still ends the tunnel.
constexpr DWORD kLongestIdleWaitMs = 1000;

std::string error_text(DWORD code) {
  return os_error_text(system_error_text(static_cast<int>(code)), static_cast<int>(code));
}

// The session holds the adapter and the adapter the library, so they go in that order.
class WintunAdapter final : public TunnelAdapter {
 public:
  // Takes over the adapter, the session and the event. The read-wait event belongs to the session
  // and is only borrowed, so it is never closed here.
  WintunAdapter(std::shared_ptr<const WintunLibrary> library, win32::WintunAdapterHandle adapter,
                win32::WintunSessionHandle session, win32::Handle shutdown, std::uint32_t index)
      : library_(std::move(library)),
        adapter_(adapter),
        session_(session),
        shutdown_(std::move(shutdown)),
        read_wait_(library_->get_read_wait_event(session)),
        index_(index) {}

  // Neither receive nor send may still be running at this point. wake makes a blocked receive
  // return but does not wait for it, so the owner has to join the reading thread first.
  ~WintunAdapter() override {
    library_->end_session(session_);
    library_->close_adapter(adapter_);
  }

  Result<void, ReceiveFailure> receive(FunctionRef<void(std::span<const std::uint8_t>)> consume) override {
    for (;;) {
      for (int attempt = 0; attempt < kEmptyReadsBeforeWaiting; ++attempt) {
        DWORD size = 0;
        BYTE* packet = library_->receive_packet(session_, &size);
        if (packet != nullptr) {
          consume(std::span<const std::uint8_t>(packet, size));
          library_->release_receive_packet(session_, packet);
          return {};
        }
        if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_ITEMS) {
          // End of file: the adapter is going away (disabled, removed, or the PC resumed from sleep).
          return qv::err(ReceiveFailure{error_text(code), code == ERROR_HANDLE_EOF});
        }
      }
      // The shutdown event comes first, so that after a shutdown an empty ring fails at once even while
      // the read-wait event is still set.
      const HANDLE events[2] = {shutdown_.get(), read_wait_};
      const DWORD woke = ::WaitForMultipleObjects(2, events, FALSE, kLongestIdleWaitMs);
      if (woke == WAIT_OBJECT_0) {
        return qv::err(ReceiveFailure{"The session is shutting down"});
      }
      if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
        return qv::err(ReceiveFailure{error_text(::GetLastError())});
      }
    }
  }

  // Reserves room in the ring, lets fill write the packet in place and then releases it for
  // sending. fill must write all length bytes, because the reserved memory is sent as it stands.
  Result<void, std::string> send(std::size_t length, FunctionRef<void(std::span<std::uint8_t>)> fill) override {
    BYTE* packet = library_->allocate_send_packet(session_, static_cast<DWORD>(length));
    // A full ring also ends up here: the call returns an error instead of waiting for room.
    if (packet == nullptr) {
      return qv::err(error_text(::GetLastError()));
    }
    fill(std::span<std::uint8_t>(packet, length));
    library_->send_packet(session_, packet);
    return {};
  }

  // The event is manual-reset and is not cleared again, so later receive calls fail too once the
  // ring is empty. Packets already in the ring are still delivered first.
  void wake() override { ::SetEvent(shutdown_.get()); }

  std::uint32_t interface_index() const override { return index_; }

 private:
  const std::shared_ptr<const WintunLibrary> library_;
  const win32::WintunAdapterHandle adapter_;
  const win32::WintunSessionHandle session_;
  const win32::Handle shutdown_;
  const HANDLE read_wait_;  // owned by the session
  const std::uint32_t index_;
};

// Returns 0 when the alias is unknown; Windows does not use 0 as the index of an interface.
std::uint32_t index_of_alias(const std::wstring& alias) {
  NET_LUID luid{};
  NET_IFINDEX index = 0;
  if (::ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != NO_ERROR ||
      ::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) {
    return 0;
  }
  return index;
}

std::string dotted_mask(std::uint8_t prefix_length) {
  // A prefix of 24 shifts by 8 and gives 0xFFFFFF00, or 255.255.255.0. Zero is handled apart,
  // because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return asio::ip::address_v4(mask).to_string();
}

void run_netsh(const ProcessRunner& processes, std::vector<std::string> args) {
  (void)processes.run(ProcessRequest{
      "netsh", std::move(args), {.no_console_window = true, .capture_stdout = false, .timeout = kAdapterSetupLimit}});
}

}  // namespace

Result<std::unique_ptr<TunnelAdapter>, std::string> open_tunnel_adapter(const TunnelAdapterOptions& options) {
  auto library = win32::load_wintun(win32::locate_wintun(options.program_folder, options.assets_folder));
  if (!library) {
    return qv::err("Failed to load wintun.dll: " + library.error());
  }
  const WintunLibrary& wintun = **library;
  wintun.set_logger(win32::log_wintun_message);
  const std::wstring name = win32::widen(options.name).value_or(L"");
  GUID guid{};
  ::CoCreateGuid(&guid);
  win32::WintunAdapterHandle adapter = wintun.create_adapter(name.c_str(), L"Tunnel", &guid);
  if (adapter == nullptr) {
    adapter = wintun.open_adapter(name.c_str());
    if (adapter == nullptr) {
      return qv::err("Failed to create/open Wintun adapter: " + error_text(::GetLastError()));
    }
  }
  const std::uint32_t index = index_of_alias(name);
  run_netsh(*options.processes, {"interface", "ipv4", "set", "address", fmt::format("name=\"{}\"", options.name),
                                 "static", options.address.to_string(), dotted_mask(options.prefix_length), "none"});
  run_netsh(*options.processes,
            {"interface", "ipv4", "set", "subinterface", fmt::format("interface=\"{}\"", options.name),
             fmt::format("mtu={}", options.mtu), "store=persistent"});
  win32::WintunSessionHandle session = wintun.start_session(adapter, kRingCapacity);
  if (session == nullptr) {
    const DWORD code = ::GetLastError();
    wintun.close_adapter(adapter);
    return qv::err("Wintun session start error: " + error_text(code));
  }
  win32::Handle shutdown(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!shutdown) {
    const DWORD code = ::GetLastError();
    wintun.end_session(session);
    wintun.close_adapter(adapter);
    return qv::err("Wintun session start error: " + error_text(code));
  }
  return std::unique_ptr<TunnelAdapter>(
      std::make_unique<WintunAdapter>(std::move(*library), adapter, session, std::move(shutdown), index));
}

}  // namespace qv::platform
