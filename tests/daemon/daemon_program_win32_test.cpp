// The daemon's test build as a Windows process of its own, started the way another user could start it:
// from a working folder of theirs.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/endpoint_text.hpp"
#include "daemon/pipe_client_win32.hpp"
#include "platform/program_folder.hpp"
#include "relay/test_relay.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The daemon's test build, its output going to a file, ended when the test ends.
class DaemonProcess {
 public:
  DaemonProcess(const std::wstring& command_line, const fs::path& working_folder, const fs::path& output)
      : output_(output) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = file;
    std::wstring writable = command_line;
    started_ = ::CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                working_folder.c_str(), &startup, &info_);
    ::CloseHandle(file);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    if (started_) {
      ::TerminateProcess(info_.hProcess, 1);
      ::WaitForSingleObject(info_.hProcess, INFINITE);
      ::CloseHandle(info_.hThread);
      ::CloseHandle(info_.hProcess);
    }
  }

  bool started() const { return started_; }
  std::string output() const { return testing::read_file(output_); }

 private:
  fs::path output_;
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

std::wstring environment_variable(const wchar_t* name) {
  std::wstring value(::GetEnvironmentVariableW(name, nullptr, 0), L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

TEST(DaemonProgramWin32, LoadsNoWintunFromTheFolderItIsStartedIn) {
  const fs::path tests = *platform::own_program_folder();
  const fs::path fake_wintun = tests / ".." / "platform" / "fake_wintun_complete" / "wintun.dll";
  ASSERT_TRUE(fs::exists(fake_wintun));
  // Where the old search found a wintun.dll: in the working folder's assets, and through the library
  // search, which takes the working folder and PATH.
  testing::TempFolder planted;
  fs::create_directories(planted / "assets");
  fs::copy_file(fake_wintun, planted / "wintun.dll");
  fs::copy_file(fake_wintun, planted / "assets" / "wintun.dll");

  tools::TestRelayPair relays;
  ::SetEnvironmentVariableW(L"RELAY_SERVER_A", test::wide(endpoint_text(relays.a().endpoint())).c_str());
  ::SetEnvironmentVariableW(L"RELAY_SERVER_B", test::wide(endpoint_text(relays.b().endpoint())).c_str());
  ::SetEnvironmentVariableW(L"RELAY_PUBLIC_KEY", test::wide(relays.public_key_hex()).c_str());
  ::SetEnvironmentVariableW(L"NO_COLOR", L"1");
  const std::wstring path_before = environment_variable(L"PATH");
  ::SetEnvironmentVariableW(L"PATH", (planted.path().wstring() + L";" + path_before).c_str());
  const std::string pipe = R"(\\.\pipe\qv-daemon-program-test-)" + std::to_string(::GetCurrentProcessId());
  DaemonProcess daemon(L"\"" + (tests / "qv_test_daemon.exe").wstring() + L"\" --pipe " + test::wide(pipe) +
                           L" --elevated true",
                       planted.path(), planted / "daemon.out");
  ::SetEnvironmentVariableW(L"PATH", path_before.c_str());
  ASSERT_TRUE(daemon.started()) << ::GetLastError();

  auto client = test::open_when_ready(pipe);
  ASSERT_TRUE(client->is_open()) << daemon.output();
  const auto reply = client->request(R"({"cmd":"SET_OPTIMIZATION","enabled":true})");
  ASSERT_TRUE(reply.has_value()) << daemon.output();
  EXPECT_NE(reply->find("Optimization set to true"), std::string::npos) << *reply;
  const std::string failed = "Failed to create WindowsWintunInterceptor: FilterError(\"Failed to load wintun.dll: ";
  EXPECT_TRUE(tools::wait_until([&] { return daemon.output().find(failed) != std::string::npos; }, seconds(60)))
      << daemon.output();
  EXPECT_NE(daemon.output().find("(os error 126)"), std::string::npos) << daemon.output();
  EXPECT_EQ(daemon.output().find("Wintun adapter 'Quorvantelis'"), std::string::npos) << daemon.output();
}

}  // namespace
}  // namespace qv::daemon
