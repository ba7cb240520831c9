#include "platform/win32/wintun_library.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/program_folder.hpp"
#include "platform/system_error_text.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform::win32 {
namespace {

std::string last_error_text() {
  const DWORD code = ::GetLastError();
  return os_error_text(system_error_text(static_cast<int>(code)), static_cast<int>(code));
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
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

WintunLocation locate_wintun(const std::optional<std::string>& program_folder) {
  std::optional<std::wstring> folder;
  if (program_folder) {
    folder = widen(*program_folder);
  } else if (auto own = own_program_folder()) {
    folder = own->wstring();
  }
  if (folder) {
    // A full path; the library's own dependencies come from its folder and the system folder.
    constexpr DWORD kBesideTheFile = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    for (const wchar_t* relative : {L"\\wintun.dll", L"\\assets\\wintun.dll"}) {
      std::wstring candidate = *folder + relative;
      if (is_file(candidate)) {
        return {std::move(candidate), kBesideTheFile};
      }
    }
  }
  return {L"wintun.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32};
}

Result<std::shared_ptr<const WintunLibrary>, std::string> load_wintun(const WintunLocation& location) {
  auto library = std::make_shared<WintunLibrary>();
  library->module = ::LoadLibraryExW(location.path.c_str(), nullptr, location.flags);
  if (library->module == nullptr) {
    return qv::err(last_error_text());
  }
  std::string failure;
  const HMODULE m = library->module;
  WintunLibrary& l = *library;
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
  if (!complete) {
    return qv::err(std::move(failure));
  }
  return std::shared_ptr<const WintunLibrary>(std::move(library));
}

}  // namespace qv::platform::win32
