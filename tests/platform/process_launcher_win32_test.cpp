/*
 * Starts real processes through run_process and checks what comes back: output bytes, exit code or
 * error. Where a test needs a child with known behaviour, it runs this same program again with a
 * filter that picks one disabled LauncherChild test, and that child reports through its standard
 * output. The child's output also holds the test framework's own lines, so those tests search for
 * a marker instead of comparing the whole text.
 */
#include "platform/process_launcher.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using std::chrono::milliseconds;
using Args = std::vector<std::string>;

// Converts UTF-16 to UTF-8 in two passes, the first only for the size. The length is passed
// explicitly, so no terminator is counted, and an empty text gives an empty string.
std::string narrow(const std::wstring& text) {
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring module_path() {
  std::wstring path(MAX_PATH * 4, L'\0');
  // Cuts the buffer to the length Windows reports, which drops the zero padding that would
  // otherwise travel along in the path.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// The child side of these tests: this same program, started with a filter that runs one disabled test.
Args child_args(const char* test) {
  return {"--gtest_also_run_disabled_tests", std::string("--gtest_filter=LauncherChild.") + test};
}

TEST(LauncherChild, DISABLED_EchoesItsArguments) {
  int count = 0;
  // Reads the raw command line, which still holds the framework's own flags and shows the
  // arguments exactly as the launcher quoted them.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string out = "\xFF\xFE";  // not UTF-8: the launcher hands bytes back as written
  // Entries 0 to 2 are the program and the two flags from child_args; the payload starts at 3.
  for (int i = 3; i < count; ++i)
    out.append("<").append(narrow(argv[i])).append(">");
  LocalFree(argv);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

TEST(LauncherChild, DISABLED_SharesItsStreams) {
  // Pushes out what this process has buffered before another process writes to the same stream.
  std::fflush(stdout);
  ASSERT_TRUE(run_process("cmd", Args{"/c", "echo", "shared"}, {.capture_stdout = false}).has_value());
}

// Far longer than the 1.5 second timeout and the 15 second limit in the test that starts it, so
// finishing by itself cannot pass for being killed.
TEST(LauncherChild, DISABLED_Sleeps) { std::this_thread::sleep_for(std::chrono::seconds(30)); }

// Writes the access list of its standard output (the launcher's pipe) and then its own user.
TEST(LauncherChild, DISABLED_TellsWhoMayOpenItsOutput) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(GetStdHandle(STD_OUTPUT_HANDLE), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor),
            ERROR_SUCCESS);
  wchar_t* access = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                   DACL_SECURITY_INFORMATION, &access, nullptr));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Holds the TOKEN_USER structure and, behind it, the SID its pointer refers to.
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid));
  // Written as <access list><SID>; the parent splits it at the last "><S-".
  const std::string out = "<" + narrow(access) + "><" + narrow(sid) + ">";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  LocalFree(sid);
  LocalFree(access);
  LocalFree(descriptor);
  CloseHandle(token);
}

TEST(ProcessLauncher, RealChildGetsEveryArgumentIntact) {
  Args args = child_args("DISABLED_EchoesItsArguments");
  // Each entry strains the quoting in its own way: an empty argument vanishes unless quoted, and
  // the closing backslash of "x y\" would escape the closing quote unless it is doubled.
  const Args payload{"", "a b", "say \"hi\"", "trail\\", "x y\\", "S\xC3\xA3o", "\"$($_.Name)|$prov\""};
  args.insert(args.end(), payload.begin(), payload.end());
  const auto result = run_process(narrow(module_path()), args, {.timeout = milliseconds(60'000)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(result->stdout_bytes.find("\xFF\xFE<><a b><say \"hi\"><trail\\><x y\\><S\xC3\xA3o><\"$($_.Name)|$prov\">"),
            std::string::npos)
      << result->stdout_bytes;
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessLauncher, RunsSystemProgramsFromTheSearchPath) {
  for (const bool no_window : {false, true}) {
    const auto echo = run_process("cmd", Args{"/c", "echo", "hello"}, {.no_console_window = no_window});
    ASSERT_TRUE(echo.has_value()) << echo.error().message();
    EXPECT_EQ(echo->stdout_bytes, "hello\r\n");
    EXPECT_EQ(echo->exit_code, 0);
  }
  // A nonzero exit code is a result, not a launch error.
  const auto status = run_process("cmd", Args{"/c", "exit", "3"}, {.capture_stdout = false});
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->exit_code, 3);
}

// Three processes are in play: this test captures its child's output, and the child runs cmd
// uncaptured, so "shared" arrives here only if cmd inherited the child's pipe.
TEST(ProcessLauncher, UncapturedChildWritesToOurOwnOutput) {
  // Our output is a pipe here, as when the daemon's output is redirected to a file.
  const auto result =
      run_process(narrow(module_path()), child_args("DISABLED_SharesItsStreams"), {.timeout = milliseconds(60'000)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(result->stdout_bytes.find("shared\r\n"), std::string::npos) << result->stdout_bytes;
}

TEST(ProcessLauncher, KillsAChildThatOutlivesTheTimeout) {
  // Waiting for a child's output and waiting for its exit alone must both respect the timeout.
  for (const bool capture : {true, false}) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_process(narrow(module_path()), child_args("DISABLED_Sleeps"),
                                    {.capture_stdout = capture, .timeout = milliseconds(1500)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, LaunchError::Kind::TimedOut);
    EXPECT_EQ(result.error().message(), "program did not finish within 1.5s and was killed");
    // Well short of the child's 30 seconds, so the call did not simply wait for it to end.
    EXPECT_LT(elapsed, std::chrono::seconds(15));
  }
}

// Another process of the session that puts up the names a launch could use, before it does.
TEST(ProcessLauncher, OutputPipeCannotBeTakenInAdvance) {
  // Takes 2000 pipe names made from this process's id and a running number, and holds them during
  // the launch; the launch must still work and deliver the right output.
  std::vector<HANDLE> squatted;
  for (int i = 0; i < 2000; ++i) {
    const std::wstring name =
        L"\\\\.\\pipe\\quorvantelis-launch-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
    squatted.push_back(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  }
  const auto echo = run_process("cmd", Args{"/c", "echo", "hello"});
  for (HANDLE pipe : squatted)
    CloseHandle(pipe);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(echo->stdout_bytes, "hello\r\n");
}

TEST(ProcessLauncher, OnlyTheOwnUserMayOpenTheOutputPipe) {
  const auto result =
      run_process(narrow(module_path()), child_args("DISABLED_TellsWhoMayOpenItsOutput"), {.timeout = milliseconds(60'000)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string& out = result->stdout_bytes;
  // The last match is the border between the two parts; adding 2 skips "><", and the SID runs up
  // to the next ">".
  const auto sid_start = out.rfind("><S-");
  ASSERT_NE(sid_start, std::string::npos) << out;
  const std::string sid = out.substr(sid_start + 2, out.find('>', sid_start + 2) - sid_start - 2);
  // A protected list with a single entry: full access for the child's own user. The ")>" right
  // after the SID rules out a second entry.
  EXPECT_NE(out.find("<D:P(A;;FA;;;" + sid + ")>"), std::string::npos) << out;
}

TEST(ProcessLauncher, IgnoresProgramsInTheCurrentDirectory) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"qv-launcher-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring planted = folder + L"\\qv-planted.exe";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  // The planted program is a working copy of this one, so the start by full path shows that the
  // start by name failed because of the search and not because of the file.
  ASSERT_TRUE(CopyFileW(module_path().c_str(), planted.c_str(), FALSE));
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  SetCurrentDirectoryW(folder.c_str());

  const auto by_name = run_process("qv-planted", Args{"--gtest_list_tests"});
  const auto by_path = run_process(narrow(planted), Args{"--gtest_list_tests"});

  // Goes back before the clean-up, because Windows does not remove a folder that is a process's
  // current directory. Both steps come before the assertions, so a failed one leaves nothing
  // behind.
  SetCurrentDirectoryW(previous);
  DeleteFileW(planted.c_str());
  RemoveDirectoryW(folder.c_str());

  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(by_name.error().kind, LaunchError::Kind::StartFailed);
  EXPECT_EQ(by_name.error().os_code, ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
  EXPECT_EQ(by_path->exit_code, 0);
}

TEST(ProcessLauncher, FailsToStartWhatCannotRunAsGiven) {
  const auto missing = run_process("qv-no-such-program", Args{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code, ERROR_FILE_NOT_FOUND);
  // The explicit length 3 keeps the zero byte, at which a plain literal would end after "a". The
  // other text is not valid UTF-8.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("\xFF")}) {
    const auto refused = run_process("cmd", Args{"/c", bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().os_code, ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace qv::platform
