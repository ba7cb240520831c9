#pragma once
// Small Windows helpers shared by the win32 backend: an owning handle, UTF-8 <-> UTF-16 conversion and the
// system's text for an error code.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform::win32 {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_)
      ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// Nothing for text with an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view text);
// Nothing for text that is not valid UTF-8.
std::optional<std::wstring> widen(std::string_view text);

// The system's message for `code`, without its trailing line break ("Unknown error N" when there is none).
std::string system_message(DWORD code);

}  // namespace qv::platform::win32
