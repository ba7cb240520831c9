/*
 * Lists the running processes with their ids and executable names. Each snapshot call takes a
 * fresh system snapshot, walks it and closes it, so the shared list object holds no state.
 */
#include "platform/process_list.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform {
namespace {

class ToolhelpProcessList final : public ProcessList {
 public:
  std::optional<std::vector<ProcessEntry>> snapshot() const override {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    std::vector<ProcessEntry> entries;
    // Windows checks dwSize before filling the record, so it must be set before the first call.
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = ::Process32FirstW(snapshot, &entry);
    // A failure on the first entry gives nullopt instead of an empty list, so callers can tell it
    // from a result.
    if (!more) {
      ::CloseHandle(snapshot);
      return std::nullopt;
    }
    while (more) {
      const std::wstring_view name(entry.szExeFile, ::wcsnlen(entry.szExeFile, MAX_PATH));
      entries.push_back(ProcessEntry{static_cast<std::uint32_t>(entry.th32ProcessID), win32::narrow(name)});
      entry.dwSize = sizeof entry;
      more = ::Process32NextW(snapshot, &entry);
    }
    ::CloseHandle(snapshot);
    return entries;
  }
};

}  // namespace

std::shared_ptr<const ProcessList> system_process_list() {
  static const auto list = std::make_shared<ToolhelpProcessList>();
  return list;
}

}  // namespace qv::platform
