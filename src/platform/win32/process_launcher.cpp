#include "platform/process_launcher.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "platform/system_error_text.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/utf16.hpp"
#include "platform/windows_command_line.hpp"

namespace qv::platform {
namespace {

using win32::Handle;
using win32::widen;

using Clock = std::chrono::steady_clock;

// Keeps the Windows error number together with its message text. The last field holds a timeout
// and stays empty here; run_process fills it for TimedOut.
LaunchError os_failure(LaunchError::Kind kind, DWORD code) {
  return LaunchError{kind, static_cast<int>(code), system_error_text(static_cast<int>(code)), {}};
}

// Call this straight after the failing call, since a later Windows call may replace the thread's
// last error.
LaunchError last_failure(LaunchError::Kind kind) { return os_failure(kind, ::GetLastError()); }

// A path that cannot be queried counts as no file, and so does a folder, which lets the search
// move on to the next place.
bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A dot counts as an extension only when it comes after the last separator. So "netsh" becomes
// "netsh.exe" and "run.bat" stays, while in "tools.v2\run" the dot at 5 lies before the separator
// at 8 and ".exe" is added.
std::wstring with_exe_extension(std::wstring name) {
  const auto last_part = name.find_last_of(L"\\/");
  const auto dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || (last_part != std::wstring::npos && dot < last_part))
    name += L".exe";
  return name;
}

// Serves both system folder queries, which share one contract: on success they return the length
// without the terminator, and for a short buffer the size needed with it. An empty result means
// that the query failed.
template <class Query>
std::wstring folder_from(Query query) {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const UINT length = query(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0)
      return {};
    // With the first buffer of 260, a result of 19 is a complete path and trims the string to 19.
    // A result of 300 means the buffer was too short, so the loop asks again with 301.
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(static_cast<std::size_t>(length) + 1);
  }
}

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // Unlike the folder queries, this call cuts a long path short and returns the buffer size
    // without telling the size needed. A full buffer is therefore doubled, 260 to 520 and so on,
    // until the result is shorter than it.
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Splits PATH at semicolons, keeping its order and dropping empty items and surrounding quotes:
// C:\a;;"C:\b c" gives C:\a and C:\b c. An unset PATH gives no folders.
std::vector<std::wstring> path_variable_folders() {
  std::vector<std::wstring> folders;
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0)
    return folders;
  std::wstring value(size, L'\0');
  // The first call counted the terminator and this one does not, so the resize cuts it off the
  // end.
  value.resize(::GetEnvironmentVariableW(L"PATH", value.data(), size));
  std::size_t start = 0;
  while (start <= value.size()) {
    // For the last item find returns npos, which min turns into the end of the text. start then
    // becomes size + 1 and the loop stops.
    const auto end = std::min(value.find(L';', start), value.size());
    std::wstring item = value.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"')
      item = item.substr(1, item.size() - 2);
    if (!item.empty())
      folders.push_back(std::move(item));
    start = end + 1;
  }
  return folders;
}

// CreateProcessW's own search looks in the current directory before the system folders, which would
// let a file planted there run in place of a system program in an elevated process. The search here
// skips it: the program's own folder, the system folder, the Windows folder, then PATH.
std::optional<std::wstring> resolve_program(const std::wstring& program) {
  // A name with a separator or a colon is a path, so no folder is searched. If no file is found
  // with the extension rule applied, the path goes back unchanged and CreateProcessW decides about
  // it. Only a bare name can give nullopt.
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    const std::wstring candidate = with_exe_extension(program);
    return is_file(candidate) ? candidate : program;
  }
  const std::wstring name = with_exe_extension(program);
  std::vector<std::wstring> folders{own_folder(), folder_from(::GetSystemDirectoryW),
                                    folder_from(::GetWindowsDirectoryW)};
  for (std::wstring& folder : path_variable_folders())
    folders.push_back(std::move(folder));
  for (const std::wstring& folder : folders) {
    // The folder lookups return an empty string on failure. Skipping it keeps back() valid and
    // stops the name from being looked up relative to the root of the current drive.
    if (folder.empty())
      continue;
    std::wstring candidate = folder;
    if (candidate.back() != L'\\' && candidate.back() != L'/')
      candidate += L'\\';
    candidate += name;
    if (is_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

// A uniquely named pipe whose reading end allows overlapped reads, so the wait for output can
// end at the deadline; anonymous pipes only read synchronously.
struct OutputPipe {
  // Stays in this process: it is created without inheritable security attributes.
  Handle read_end;
  // Inheritable, and meant for the child. While a copy is open here the reader sees no end of
  // file.
  Handle write_end;
};

// Creates the reading end first, because the writing end is opened as a client of the pipe that it
// creates. If the second step fails, the first handle is released with the local pipe.
Result<OutputPipe, LaunchError> make_output_pipe() {
  // The process id separates running processes and the counter separates calls within one.
  // fetch_add is atomic, so launches from several threads get different names.
  static std::atomic<unsigned> counter{0};
  const std::wstring name =
      *widen(fmt::format("\\\\.\\pipe\\quorvantelis-launch-{}-{}", ::GetCurrentProcessId(), counter.fetch_add(1)));
  OutputPipe pipe;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if a pipe of this name already exists,
  // instead of joining it. The limit of one instance and the rejection of remote clients leave
  // room for a single local writer.
  pipe.read_end = Handle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!pipe.read_end)
    return qv::err(last_failure(LaunchError::Kind::StartFailed));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened without FILE_FLAG_OVERLAPPED, because programs expect to write to their standard output
  // synchronously.
  pipe.write_end = Handle(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write_end)
    return qv::err(last_failure(LaunchError::Kind::StartFailed));
  return pipe;
}

// Opened for reading and writing so that one handle can serve as input, which is at its end at
// once, and as output, which is thrown away.
Result<Handle, LaunchError> open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device)
    return qv::err(last_failure(LaunchError::Kind::StartFailed));
  return device;
}

// Limits inheritance to the listed handles, so a child started at the same time from another thread
// never keeps this child's pipe open.
class InheritList {
 public:
  // The first initialise call is expected to fail: it only reports how many bytes a list with one
  // attribute needs. The second builds the list in storage_.
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (size == 0)
      return;
    initialised_ = ::InitializeProcThreadAttributeList(attributes(), 1, 0, &size);
    // The attribute list keeps a pointer to the handle array rather than a copy, so handles_ must
    // stay alive and unmoved until CreateProcessW has returned.
    ok_ =
        initialised_ && ::UpdateProcThreadAttribute(attributes(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  // A copy would hold a list that still points into the first object's handles, and both
  // destructors would delete list contents.
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialised_)
      ::DeleteProcThreadAttributeList(attributes());
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST attributes() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  // True only when the list was both initialised and filled. initialised_ is kept apart because a
  // list whose update failed must still be deleted.
  bool ok_ = false;
  bool initialised_ = false;
};

// The child shares this process's standard stream `which` (none when this process has none, as a
// program without a console). Only inheritable handles can be handed over, so it gets a copy.
Handle inheritable_copy(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  // GetStdHandle returns null when there is no such stream and INVALID_HANDLE_VALUE on failure.
  // Neither can be duplicated, so the child starts without that stream.
  if (!own || own == INVALID_HANDLE_VALUE)
    return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// Turns the time left into a wait argument. It rounds up, so 0.3 ms left waits 1 ms instead of
// spinning on 0. A deadline passed 5 ms ago gives 0, a plain poll, and the upper bound stays one
// below INFINITE so that a far deadline never becomes an endless wait.
DWORD wait_millis(const std::optional<Clock::time_point>& deadline) {
  if (!deadline)
    return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

enum class ReadEnd { Eof, TimedOut, Failed };

// Appends what arrives to out until the writing side closes, the deadline passes or a call fails.
// error is set only for Failed, and out keeps whatever was read before the end.
ReadEnd read_all(HANDLE pipe, const std::optional<Clock::time_point>& deadline, std::string& out, DWORD& error) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    error = ::GetLastError();
    return ReadEnd::Failed;
  }
  char buffer[4096];
  for (;;) {
    // Each read gets a zeroed record and a cleared event, so that a signal left by the previous
    // read cannot end this wait early.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)) {
      const DWORD code = ::GetLastError();
      // A broken pipe means that the last writing handle was closed, which is the normal end of
      // the output. It can show up here or when a pending read completes.
      if (code == ERROR_BROKEN_PIPE)
        return ReadEnd::Eof;
      if (code != ERROR_IO_PENDING) {
        error = code;
        return ReadEnd::Failed;
      }
      if (::WaitForSingleObject(event.get(), wait_millis(deadline)) == WAIT_TIMEOUT) {
        // CancelIoEx only requests the cancellation. The system may write to buffer and
        // overlapped, both on this stack frame, until the read has ended, so the blocking
        // GetOverlappedResult has to come before the return.
        DWORD ignored = 0;
        ::CancelIoEx(pipe, &overlapped);
        ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
        return ReadEnd::TimedOut;
      }
    }
    // Reads that finished at once and reads that were pending both get their byte count here,
    // since ReadFile was given no place to store it.
    DWORD count = 0;
    if (!::GetOverlappedResult(pipe, &overlapped, &count, TRUE)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE)
        return ReadEnd::Eof;
      error = code;
      return ReadEnd::Failed;
    }
    out.append(buffer, count);
  }
}

struct PreparedCommand {
  std::wstring executable;
  std::wstring command_line;
};

// The program found as resolve_program finds it and the quoted command line, or why they cannot be formed.
Result<PreparedCommand, LaunchError> prepare_command(std::string_view program, std::span<const std::string> args) {
  const auto command_line = windows_command_line(program, args);
  const auto wide_command_line = command_line ? widen(*command_line) : std::nullopt;
  const auto wide_program = widen(program);
  // Covers arguments that cannot be quoted and text that is not valid UTF-8. Both are reported as
  // an invalid parameter before any search on disk.
  if (!wide_command_line || !wide_program)
    return qv::err(os_failure(LaunchError::Kind::StartFailed, ERROR_INVALID_PARAMETER));
  auto executable = resolve_program(*wide_program);
  if (!executable)
    return qv::err(os_failure(LaunchError::Kind::StartFailed, ERROR_FILE_NOT_FOUND));
  return PreparedCommand{std::move(*executable), std::move(*wide_command_line)};
}

// TerminateProcess only starts the ending, so the wait makes sure that the child is gone before
// the caller reports the error.
void terminate(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
}

}  // namespace

// Returns the exit code, with the output if it was captured. The deadline counts from just after
// the start and covers reading and exit together: with 5000 ms allowed and output ending after
// 3000, about 2000 remain for the exit.
Result<ProcessOutput, LaunchError> run_process(std::string_view program, std::span<const std::string> args,
                                               const LaunchOptions& options) {
  auto command = prepare_command(program, args);
  if (!command)
    return qv::err(std::move(command).error());

  // The child's three standard handles; the pipe's writing end stays here until the child has it.
  std::optional<OutputPipe> pipe;
  // These owners must outlive CreateProcessW, because streams holds plain handle values borrowed
  // from them.
  Handle null_device;
  Handle shared_streams[3];
  HANDLE streams[3] = {};
  if (options.capture_stdout) {
    auto made = make_output_pipe();
    if (!made)
      return qv::err(made.error());
    pipe = std::move(*made);
    auto device = open_null_device();
    if (!device)
      return qv::err(device.error());
    null_device = std::move(*device);
    // With capture on, only standard output is kept: input comes from the null device and error
    // output goes to it.
    streams[0] = null_device.get();
    streams[1] = pipe->write_end.get();
    streams[2] = null_device.get();
  } else {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      shared_streams[i] = inheritable_copy(which[i]);
      streams[i] = shared_streams[i].get();
    }
  }

  std::vector<HANDLE> inherited;
  for (HANDLE stream : streams) {
    // Windows refuses a handle list with repeated entries. When capturing, the null device stands
    // in two of the three slots, so the list ends up with two handles. Missing streams are left
    // out as well.
    if (stream && std::find(inherited.begin(), inherited.end(), stream) == inherited.end()) {
      inherited.push_back(stream);
    }
  }
  STARTUPINFOEXW startup{};
  // The size of the extended record and the flag EXTENDED_STARTUPINFO_PRESENT belong together;
  // they tell CreateProcessW that lpAttributeList is there to be read.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams[0];
  startup.StartupInfo.hStdOutput = streams[1];
  startup.StartupInfo.hStdError = streams[2];
  DWORD flags = options.no_console_window ? CREATE_NO_WINDOW : 0;
  std::optional<InheritList> inherit;
  // With no stream to pass on, no list is built and inheritance is switched off altogether in the
  // call below.
  if (!inherited.empty()) {
    inherit.emplace(inherited);
    if (!inherit->ok())
      return qv::err(last_failure(LaunchError::Kind::StartFailed));
    startup.lpAttributeList = inherit->attributes();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // CreateProcessW may write into the command line, so it gets a buffer of its own. The executable
  // is passed separately, which keeps Windows from searching for the program.
  std::wstring writable_command_line = command->command_line;
  PROCESS_INFORMATION info{};
  const BOOL created = ::CreateProcessW(command->executable.c_str(), writable_command_line.data(), nullptr, nullptr,
                                        inherit ? TRUE : FALSE, flags, nullptr, nullptr, &startup.StartupInfo, &info);
  if (!created)
    return qv::err(last_failure(LaunchError::Kind::StartFailed));
  Handle process(info.hProcess);
  ::CloseHandle(info.hThread);
  // Only the child may hold the writing end now, so its exit ends the read.
  if (pipe)
    pipe->write_end.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout)
    deadline = Clock::now() + *options.timeout;
  const LaunchError timed_out{
      LaunchError::Kind::TimedOut, 0, {}, options.timeout.value_or(std::chrono::milliseconds(0))};

  ProcessOutput output;
  if (pipe) {
    DWORD error = 0;
    // Output is read before waiting for the exit: a child that filled the pipe would block on its
    // write and never end if nobody read.
    switch (read_all(pipe->read_end.get(), deadline, output.stdout_bytes, error)) {
      case ReadEnd::Eof: break;
      case ReadEnd::TimedOut: terminate(process.get()); return qv::err(timed_out);
      case ReadEnd::Failed: terminate(process.get()); return qv::err(os_failure(LaunchError::Kind::WaitFailed, error));
    }
  }

  // The end of the output is not the end of the process, because a child may close its output and
  // run on. Without capture this is the only wait.
  const DWORD waited = ::WaitForSingleObject(process.get(), wait_millis(deadline));
  if (waited == WAIT_TIMEOUT) {
    terminate(process.get());
    return qv::err(timed_out);
  }
  if (waited != WAIT_OBJECT_0) {
    // Taken before terminate, whose own calls could replace the last error.
    auto failure = last_failure(LaunchError::Kind::WaitFailed);
    terminate(process.get());
    return qv::err(std::move(failure));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code))
    return qv::err(last_failure(LaunchError::Kind::WaitFailed));
  // The unsigned code keeps its bits and becomes signed: 0xC0000005 is returned as -1073741819.
  output.exit_code = static_cast<std::int32_t>(code);
  return output;
}

}  // namespace qv::platform

namespace qv::platform {

Result<std::uint32_t, LaunchError> start_detached(std::string_view program, std::span<const std::string> args,
                                                  const DetachedOptions& options) {
  auto command = prepare_command(program, args);
  if (!command)
    return qv::err(std::move(command).error());

  // The child inherits no handle but the null device when its output is discarded, so it holds nothing
  // of this process (and no other child's pipe).
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  DWORD flags = options.no_console_window ? CREATE_NO_WINDOW : 0;
  Handle null_device;
  std::optional<InheritList> inherit;
  if (options.discard_output) {
    auto device = open_null_device();
    if (!device)
      return qv::err(device.error());
    null_device = std::move(*device);
    inherit.emplace(std::vector<HANDLE>{null_device.get()});
    if (!inherit->ok())
      return qv::err(last_failure(LaunchError::Kind::StartFailed));
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = inherit->attributes();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const auto folder = widen(options.working_folder);
  if (!folder)
    return qv::err(os_failure(LaunchError::Kind::StartFailed, ERROR_INVALID_PARAMETER));
  std::wstring writable_command_line = command->command_line;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(command->executable.c_str(), writable_command_line.data(), nullptr, nullptr,
                        inherit ? TRUE : FALSE, flags, nullptr, folder->empty() ? nullptr : folder->c_str(),
                        &startup.StartupInfo, &info)) {
    return qv::err(last_failure(LaunchError::Kind::StartFailed));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<std::uint32_t>(info.dwProcessId);
}

}  // namespace qv::platform
