#include "platform/console_signals.hpp"

#include <windows.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/error.hpp>

#include "common/async/stop_signal.hpp"

namespace qv::platform {
namespace {

std::error_code system_error(DWORD code) { return {static_cast<int>(code), asio::error::get_system_category()}; }

// Reached from the console's handler thread and the session window's thread; it lives as long as the
// process, since a handler may still be running while a set of listeners goes.
struct Events {
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  std::optional<async::StopSender> first_event;

  void arrive() {
    std::lock_guard lock(mutex);
    if (first_event) {
      first_event->fire();
    }
  }
  // The process ends while this waits; only a set of listeners that goes away lets it return.
  void block_until_released() {
    std::unique_lock lock(mutex);
    released_changed.wait(lock, [&] { return released; });
  }
};

Events& events() {
  static auto* shared = new Events;
  return *shared;
}

BOOL WINAPI on_console_event(DWORD type) {
  events().arrive();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    events().block_until_released();  // returning would let the system end the process mid-restore
  }
  return TRUE;
}

// What Windows shows for this program while the end of the session waits for it.
constexpr const wchar_t* kShutdownBlockReason = L"Restaurando o DNS e as rotas de rede do computador";

// The end of the session comes in two steps. WM_QUERYENDSESSION only asks (another program may still
// refuse, and then the session goes on), so it is answered at once and nothing is undone yet; the reason
// set there is what Windows shows if the restore takes longer than it likes to wait. WM_ENDSESSION(TRUE)
// says the session ends: the restore runs, and the handler holds the window until the process ends, since
// the system may end the process as soon as it returns. WM_ENDSESSION(FALSE) says it was called off.
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION: ::ShutdownBlockReasonCreate(window, kShutdownBlockReason); return TRUE;
    case WM_ENDSESSION:
      if (wparam == FALSE) {
        ::ShutdownBlockReasonDestroy(window);
        return 0;
      }
      events().arrive();
      events().block_until_released();
      return 0;
    default: return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Creates the hidden window and serves its messages until WM_QUIT. `created` gets the failure, or
// ERROR_SUCCESS once the window exists; `thread_id` is set before.
void run_session_window(std::promise<DWORD>& created, DWORD& thread_id) {
  thread_id = ::GetCurrentThreadId();
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = on_session_message;
  window_class.hInstance = instance;
  window_class.lpszClassName = kSessionWindowClass;
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    created.set_value(::GetLastError());
    return;
  }
  // Top-level (a message-only window gets no session broadcasts) and never shown.
  HWND window = ::CreateWindowExW(0, kSessionWindowClass, L"Quorvantelis daemon", WS_OVERLAPPED, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    created.set_value(::GetLastError());
    return;
  }
  created.set_value(ERROR_SUCCESS);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::DestroyWindow(window);
}

}  // namespace

struct ConsoleSignals::Impl {
  explicit Impl(async::StopReceiver receiver) : first_event(std::move(receiver)) {}
  async::StopReceiver first_event;
  std::thread window_thread;
  DWORD window_thread_id = 0;
  bool handler_installed = false;

  ~Impl() {
    {
      std::lock_guard lock(events().mutex);
      events().released = true;
      events().first_event.reset();
    }
    events().released_changed.notify_all();
    if (handler_installed) {
      ::SetConsoleCtrlHandler(on_console_event, FALSE);
    }
    if (window_thread.joinable()) {
      ::PostThreadMessageW(window_thread_id, WM_QUIT, 0, 0);
      window_thread.join();
    }
  }
};

Result<std::unique_ptr<ConsoleSignals>, std::error_code> ConsoleSignals::create(const asio::any_io_executor& executor) {
  auto signal = async::make_stop_signal(executor);
  auto impl = std::make_unique<Impl>(signal.receiver);
  {
    std::lock_guard lock(events().mutex);
    events().released = false;
    events().first_event.emplace(std::move(signal.sender));
  }
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return err(system_error(::GetLastError()));
  }
  impl->handler_installed = true;
  std::promise<DWORD> created;
  auto outcome = created.get_future();
  impl->window_thread = std::thread([&created, &id = impl->window_thread_id] { run_session_window(created, id); });
  if (const DWORD failure = outcome.get(); failure != ERROR_SUCCESS) {
    return err(system_error(failure));
  }
  return std::make_unique<ConsoleSignals>(std::move(impl));
}

ConsoleSignals::ConsoleSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConsoleSignals::~ConsoleSignals() = default;

asio::awaitable<void> ConsoleSignals::wait() { co_await impl_->first_event.wait(); }

}  // namespace qv::platform
