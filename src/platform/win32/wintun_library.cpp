/*
 * Finds wintun.dll, loads it and fills a table of its function pointers. The path chosen by the
 * search is meant for the loader, which tells a real path from a bare name by its separators. The
 * resulting table owns the module, so its pointers are valid only while a shared reference to it
 * is held.
 */
#include "platform/win32/wintun_library.hpp"

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "platform/win32/win32_support.hpp"

namespace qv::platform::win32 {
namespace {

std::string last_error_text() {
  // The code is read first because the calls that build the message can overwrite it.
  const DWORD code = ::GetLastError();
  return os_error_text(system_message(code), static_cast<int>(code));
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // A result equal to the buffer size means the path was cut off, so the buffer doubles from 260
    // to 520 characters and so on. A smaller result is the full length without the terminator.
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return L".";
    }
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Drops the file name and the separator: C:\qv\app.exe gives C:\qv.
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// The slot's declared type is taken on faith, as an export carries no signature to check. The slot
// is written only on success, and the failure text only on failure.
template <class F>
bool resolve(HMODULE module, const char* name, F& slot, std::string& failure) {
  const FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) {
    failure = fmt::format("{} not found: {}", name, last_error_text());
    return false;
  }
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

WintunLibrary::~WintunLibrary() {
  if (module) {
    ::FreeLibrary(module);
  }
}

std::wstring locate_wintun(const std::optional<std::string>& program_folder,
                           const std::optional<std::string>& assets_folder) {
  // A given folder replaces the executable's own; if it is not valid UTF-8, the working folder is
  // used.
  const std::wstring folder = program_folder ? widen(*program_folder).value_or(L".") : own_folder();
  const std::wstring beside_program = folder + L"\\wintun.dll";
  if (is_file(beside_program)) {
    return beside_program;
  }
  const std::wstring assets = (assets_folder ? widen(*assets_folder).value_or(L"assets") : L"assets") + L"\\wintun.dll";
  if (is_file(assets)) {
    return assets;
  }
  return L"wintun.dll";
}

Result<std::shared_ptr<const WintunLibrary>, std::string> load_wintun(const std::wstring& path) {
  auto library = std::make_shared<WintunLibrary>();
  // A path loads the library's own dependencies from its folder; the bare name goes through the system's
  // standard search.
  const bool is_path = path.find_first_of(L"\\/") != std::wstring::npos;
  library->module = ::LoadLibraryExW(path.c_str(), nullptr, is_path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (library->module == nullptr) {
    return qv::err(last_error_text());
  }
  std::string failure;
  const HMODULE m = library->module;
  WintunLibrary& l = *library;
  // The chain stops at the first missing export, so the failure text names that one.
  const bool complete = resolve(m, "WintunCreateAdapter", l.create_adapter, failure) &&
                        resolve(m, "WintunCloseAdapter", l.close_adapter, failure) &&
                        resolve(m, "WintunOpenAdapter", l.open_adapter, failure) &&
                        resolve(m, "WintunGetAdapterLUID", l.get_adapter_luid, failure) &&
                        resolve(m, "WintunGetRunningDriverVersion", l.get_running_driver_version, failure) &&
                        resolve(m, "WintunDeleteDriver", l.delete_driver, failure) &&
                        resolve(m, "WintunSetLogger", l.set_logger, failure) &&
                        resolve(m, "WintunStartSession", l.start_session, failure) &&
                        resolve(m, "WintunEndSession", l.end_session, failure) &&
                        resolve(m, "WintunGetReadWaitEvent", l.get_read_wait_event, failure) &&
                        resolve(m, "WintunReceivePacket", l.receive_packet, failure) &&
                        resolve(m, "WintunReleaseReceivePacket", l.release_receive_packet, failure) &&
                        resolve(m, "WintunAllocateSendPacket", l.allocate_send_packet, failure) &&
                        resolve(m, "WintunSendPacket", l.send_packet, failure);
  // Returning here destroys the table and unloads the module, so callers never receive a partly
  // filled one.
  if (!complete) {
    return qv::err(std::move(failure));
  }
  return std::shared_ptr<const WintunLibrary>(std::move(library));
}

}  // namespace qv::platform::win32
