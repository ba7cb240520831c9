#pragma once
// The Wintun driver library, loaded at run time: its fourteen exports, declared here from what the
// interceptor relies on (handles are opaque pointers; failures are reported through GetLastError).

#include <windows.h>
#include <ifdef.h>

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qv::platform::win32 {

using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;
// level: 0 information, 1 warning, 2 error; timestamp: 100 ns units since 1601-01-01 (UTC).
using WintunLoggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, const wchar_t* message);

struct WintunLibrary {
  WintunLibrary() = default;
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;
  ~WintunLibrary();

  HMODULE module = nullptr;
  WintunAdapterHandle(WINAPI* create_adapter)(const wchar_t* name, const wchar_t* tunnel_type,
                                              const GUID* requested_guid) = nullptr;
  void(WINAPI* close_adapter)(WintunAdapterHandle adapter) = nullptr;
  WintunAdapterHandle(WINAPI* open_adapter)(const wchar_t* name) = nullptr;
  void(WINAPI* get_adapter_luid)(WintunAdapterHandle adapter, NET_LUID* luid) = nullptr;
  DWORD(WINAPI* get_running_driver_version)() = nullptr;
  BOOL(WINAPI* delete_driver)() = nullptr;
  void(WINAPI* set_logger)(WintunLoggerCallback callback) = nullptr;
  WintunSessionHandle(WINAPI* start_session)(WintunAdapterHandle adapter, DWORD capacity) = nullptr;
  void(WINAPI* end_session)(WintunSessionHandle session) = nullptr;
  HANDLE(WINAPI* get_read_wait_event)(WintunSessionHandle session) = nullptr;
  BYTE*(WINAPI* receive_packet)(WintunSessionHandle session, DWORD* size) = nullptr;
  void(WINAPI* release_receive_packet)(WintunSessionHandle session, const BYTE* packet) = nullptr;
  BYTE*(WINAPI* allocate_send_packet)(WintunSessionHandle session, DWORD size) = nullptr;
  void(WINAPI* send_packet)(WintunSessionHandle session, const BYTE* packet) = nullptr;
};

// wintun.dll in the program's folder when it is there, else assets\wintun.dll under the working folder,
// else the bare name for the system's library search.
std::wstring locate_wintun(const std::optional<std::string>& program_folder,
                           const std::optional<std::string>& assets_folder);

// Loads the library and resolves every export by name; the failure is the loader's text.
Result<std::shared_ptr<const WintunLibrary>, std::string> load_wintun(const std::wstring& path);

}  // namespace qv::platform::win32
