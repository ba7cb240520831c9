/*
 * Creates a fresh folder for packet captures. The access list is handed to the creating call, so
 * the folder never exists with wider rights, and a generated name lets a clash be settled by
 * trying another. No value means that no folder was made.
 */
#include <windows.h>
#include <objbase.h>
#include <sddl.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "platform/packet_capture.hpp"

namespace qv::platform {
namespace {

// Full control for the system and the built-in administrators, nothing inherited and nobody else.
constexpr const wchar_t* kAdminsOnly = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Falls back to the process's temporary folder when the Windows one is missing.
std::filesystem::path capture_parent() {
  std::error_code ec;
  const std::filesystem::path windows_temp = L"C:\\Windows\\Temp";
  if (std::filesystem::is_directory(windows_temp, ec)) {
    return windows_temp;
  }
  return std::filesystem::temp_directory_path(ec);
}

// 32 hex digits follow the prefix: 8, 4 and 4 from a new GUID and 16 from the performance counter.
std::wstring random_name() {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  GUID guid{};
  ::CoCreateGuid(&guid);
  return fmt::format(L"qv-pktmon-{:08x}{:04x}{:04x}{:016x}", guid.Data1, guid.Data2, guid.Data3,
                     static_cast<unsigned long long>(counter.QuadPart));
}

}  // namespace

bool packet_monitor_available() { return true; }

std::optional<std::filesystem::path> create_private_capture_folder() {
  const std::filesystem::path parent = capture_parent();
  std::error_code ec;
  // The error is not checked here: if the parent is still missing, CreateDirectoryW below fails
  // too.
  std::filesystem::create_directories(parent, ec);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminsOnly, SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::nullopt;
  }
  // The structure only points at the descriptor, which therefore has to outlive the loop.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::optional<std::filesystem::path> made;
  // A new name is drawn for each try; three failures give up, whatever their cause.
  for (int attempt = 0; attempt < 3 && !made; ++attempt) {
    const std::filesystem::path folder = parent / random_name();
    // CreateDirectoryW fails on any existing path, so a folder someone prepared is never used.
    if (::CreateDirectoryW(folder.c_str(), &attributes)) {
      made = folder;
    }
  }
  ::LocalFree(descriptor);
  return made;
}

}  // namespace qv::platform
