#pragma once
// The console control events that end the daemon: Ctrl-C, Ctrl-Break, closing the console, logoff and
// system shutdown. Linux stand-ins: SIGINT, SIGQUIT, SIGHUP and SIGTERM.
//
// Once created, none of these events ends the process any more: the first completes wait(), later ones
// are swallowed, so a second Ctrl-C cannot cut a DNS restore short. On Windows the process is about to be
// ended after close, logoff and shutdown as soon as the event's handler returns, so those handlers block
// until the process ends (the daemon exits once its shutdown is done). A console program that has loaded
// user32 gets no logoff or shutdown event, so a hidden top-level window also listens for the end of the
// session: it agrees to WM_QUERYENDSESSION at once, giving Windows a reason to show while the PC is put
// back, and the event arrives with WM_ENDSESSION(TRUE), whose handler blocks the same way; a session end
// that is called off (WM_ENDSESSION(FALSE)) changes nothing.

#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::platform {

class ConsoleSignals {
 public:
  struct Impl;
  // One set at a time per process.
  static Result<std::unique_ptr<ConsoleSignals>, std::error_code> create(const asio::any_io_executor& executor);
  explicit ConsoleSignals(std::unique_ptr<Impl> impl);
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;
  // Lets blocked handlers return and uninstalls the listeners (the daemon never gets here: it ends first).
  ~ConsoleSignals();

  // Completes when the first event has arrived (at once when it already has).
  asio::awaitable<void> wait();

 private:
  std::unique_ptr<Impl> impl_;
};

#ifdef _WIN32
// The class of the hidden window that listens for the end of the session.
inline constexpr const wchar_t* kSessionWindowClass = L"QuorvantelisDaemonSession";
#endif

}  // namespace qv::platform
