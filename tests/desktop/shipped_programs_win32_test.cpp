// The two programs as the build leaves them for a player's PC: read from their files, and the desktop
// program run the way Explorer starts it, without any standard streams.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "platform/program_folder.hpp"
#include "support/env.hpp"
#include "testing/pe_image.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

namespace fs = std::filesystem;
using qv::testing::PeImage;

// The build tree, two folders above this test.
fs::path build_folder() { return *platform::own_program_folder() / ".." / ".."; }

std::string utf16(std::string_view ascii) {
  std::string out;
  for (const char c : ascii)
    out += {c, '\0'};
  return out;
}

bool holds(const std::string& bytes, std::string_view part) { return bytes.find(part) != std::string::npos; }

void expect_product_resources(const PeImage& image, std::string_view description) {
  const auto manifests = image.resources_of(qv::testing::kResourceManifest);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]->id, 1u);  // the one the loader reads for a program
  const std::string& manifest = manifests[0]->bytes;
  EXPECT_TRUE(holds(manifest, R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)")) << manifest;
  EXPECT_TRUE(
      holds(manifest, R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)"))
      << manifest;
  EXPECT_TRUE(holds(
      manifest,
      R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)"))
      << manifest;

  // One icon group with the seven images of the product icon, each one an icon resource of its size.
  const auto groups = image.resources_of(qv::testing::kResourceGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  const std::string& group = groups[0]->bytes;
  ASSERT_GE(group.size(), 6u);
  const auto word = [](const std::string& bytes, std::size_t at) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
  };
  const unsigned count = word(group, 4);
  ASSERT_EQ(group.size(), 6 + count * 14);
  const auto icons = image.resources_of(qv::testing::kResourceIcon);
  std::vector<unsigned> widths;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + i * 14;
    widths.push_back(static_cast<std::uint8_t>(group[entry]));
    const unsigned id = word(group, entry + 12);
    const unsigned size = word(group, entry + 8) | word(group, entry + 10) << 16;
    const auto icon = std::find_if(icons.begin(), icons.end(), [&](const auto* r) { return r->id == id; });
    ASSERT_NE(icon, icons.end()) << "icon " << id;
    EXPECT_EQ((*icon)->bytes.size(), size) << "icon " << id;
  }
  EXPECT_EQ(widths, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 0}));  // 0 stands for 256

  const auto versions = image.resources_of(qv::testing::kResourceVersion);
  ASSERT_EQ(versions.size(), 1u);
  const std::string& version = versions[0]->bytes;
  const auto fixed = version.find(std::string("\xBD\x04\xEF\xFE", 4));  // VS_FIXEDFILEINFO's signature
  ASSERT_NE(fixed, std::string::npos);
  ASSERT_GE(version.size(), fixed + 52);
  EXPECT_EQ(word(version, fixed + 36), 1u);  // VFT_APP
  for (const std::string_view text : {std::string_view("ProductName"), std::string_view("Quorvantelis"), description,
                                      std::string_view(QV_PROJECT_VERSION)})
    EXPECT_TRUE(holds(version, utf16(text))) << text;
}

TEST(ShippedPrograms, SubsystemResourcesAndNoDebugData) {
  struct Program {
    fs::path file;
    std::uint16_t subsystem;
    std::string_view description;
  };
  const Program programs[] = {
      // A windowed program: no console beside the tray, whose closing would end it.
      {build_folder() / "src" / "desktop" / "quorvantelis_desktop.exe", qv::testing::kSubsystemWindowsGui,
       "Quorvantelis Desktop"},
      {build_folder() / "src" / "daemon" / "quorvantelis-daemon.exe", qv::testing::kSubsystemWindowsConsole,
       "Quorvantelis Daemon"},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.file.string());
    const auto image = qv::testing::read_pe_image(program.file);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(image->subsystem, program.subsystem);
    expect_product_resources(*image, program.description);
#ifdef NDEBUG
    EXPECT_EQ(image->symbol_count, 0u);
    EXPECT_TRUE(std::none_of(image->sections.begin(), image->sections.end(),
                             [](const std::string& name) { return name.starts_with(".debug"); }));
#endif
  }
}

// Explorer starts a windowed program without standard streams; a redirected start gives it a file.
TEST(ShippedPrograms, DesktopRunsWithoutStandardOutputAndLogsWhenRedirected) {
  qv::testing::TempFolder root;
  // Another instance holds the interface's port: the program logs, opens the page in the browser it finds
  // (a fake that notes its command line) and ends with exit code 0.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  std::error_code bind_error;
  holder.open(asio::ip::tcp::v4());
  holder.bind({asio::ip::make_address_v4("127.0.0.1"), 4545}, bind_error);  // taken already: just as good
  if (!bind_error)
    holder.listen();
  const fs::path local = root / "local";
  const fs::path chrome = local / "Google" / "Chrome" / "Application" / "chrome.exe";
  fs::create_directories(chrome.parent_path());
  fs::copy_file(build_folder() / "tools" / "qv-fake_browser.exe", chrome);
  const fs::path browser_log = root / "browser.log";
  test::set_env("LOCALAPPDATA", path_text(local).c_str());
  test::set_env("ProgramFiles(x86)", path_text(root / "none-x86").c_str());
  test::set_env("ProgramFiles", path_text(root / "none").c_str());
  test::set_env("QV_FAKE_BROWSER_LOG", path_text(browser_log).c_str());
  test::set_env("NO_COLOR", "1");

  const fs::path desktop = build_folder() / "src" / "desktop" / "quorvantelis_desktop.exe";
  // Runs the desktop program with `output` as its standard output and error (none: no streams at all).
  const auto run = [&](HANDLE output) -> DWORD {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = startup.hStdError = output;
    std::wstring command_line = L"\"" + desktop.wstring() + L"\"";
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(desktop.c_str(), command_line.data(), nullptr, nullptr, output ? TRUE : FALSE, 0, nullptr,
                          nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW: " << ::GetLastError();
      return 0xFFFFFFFF;
    }
    ::CloseHandle(info.hThread);
    DWORD code = STILL_ACTIVE;
    if (::WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0)
      ::GetExitCodeProcess(info.hProcess, &code);
    else
      ::TerminateProcess(info.hProcess, 9);
    ::CloseHandle(info.hProcess);
    return code;
  };

  EXPECT_EQ(run(nullptr), 0u);
  // The browser it started, which nobody waits for, notes that the program ran to its end. A wine that
  // starts programs for many tests at once can take more than ten seconds to start one.
  EXPECT_TRUE(
      tools::wait_until([&] { return holds(qv::testing::read_file(browser_log), "--app=http://127.0.0.1:4545"); },
                        std::chrono::seconds(60)));

  const fs::path output = root / "output.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(run(file), 0u);
  ::CloseHandle(file);
  const std::string lines = qv::testing::read_file(output);
  EXPECT_TRUE(holds(lines,
                    "INFO quorvantelis_desktop: Quorvantelis j\xC3\xA1 est\xC3\xA1 em execu\xC3\xA7\xC3\xA3o "
                    "(porta 4545 ocupada). Abrindo janela no ambiente gr\xC3\xA1"
                    "fico..."))
      << lines;
  EXPECT_TRUE(holds(lines, "INFO quorvantelis_desktop::win_ui::sys: Successfully spawned standalone SPA window via: " +
                               quoted_path(path_text(chrome))))
      << lines;

  for (const char* name : {"LOCALAPPDATA", "ProgramFiles(x86)", "ProgramFiles", "QV_FAKE_BROWSER_LOG", "NO_COLOR"})
    test::unset_env(name);
}

}  // namespace
}  // namespace qv::desktop
