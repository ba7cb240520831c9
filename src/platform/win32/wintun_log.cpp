#include "platform/win32/wintun_log.hpp"

#include <cwchar>
#include <exception>

#include "common/log.hpp"
#include "platform/win32/utf16.hpp"

namespace qv::platform::win32 {
namespace {

log::Level level_of(int wintun_level) {
  switch (static_cast<WintunLogLevel>(wintun_level)) {
    case WintunLogLevel::Info: return log::Level::Info;
    case WintunLogLevel::Warn: return log::Level::Warn;
    case WintunLogLevel::Error: break;
  }
  return log::Level::Error;  // a level this build does not know is told, not hidden
}

}  // namespace

void CALLBACK log_wintun_message(int level, DWORD64, const wchar_t* message) noexcept {
  if (message == nullptr) {
    return;
  }
  // The driver's own time stamp is left out: the line is logged while Wintun waits for the call.
  try {
    QV_LOG_AT(level_of(level), kWintunLogTarget, "{}", narrow(std::wstring_view(message, std::wcslen(message))));
  } catch (const std::exception&) {
    // Out of memory while formatting: the message is lost rather than unwinding into the driver's code.
  }
}

}  // namespace qv::platform::win32
