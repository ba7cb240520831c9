/*
 * Keeps one handle at a time, with null for none; INVALID_HANDLE_VALUE is stored as null, so one
 * test covers both ways Windows reports failure. Owners can be moved but not copied, since two
 * owners would close the same handle twice.
 */
#pragma once
// An owning Windows handle, closed when it goes.

#include <windows.h>

#include <utility>

namespace qv::platform::win32 {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  // Swaps, so the handle held before is closed when other goes, not here.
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

}  // namespace qv::platform::win32
