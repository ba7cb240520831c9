#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "client/client_test_support.hpp"
#include "client/loopback_fixture.hpp"
#include "client/wintun_interceptor.hpp"
#include "daemon/interceptor_pump.hpp"
#include "fake_wintun/fake_wintun_hooks.h"
#include "platform/program_time_limits.hpp"
#include "platform/tunnel_adapter.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/wait_until.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProcessRunner;

fs::path test_folder() {
  // GetModuleFileNameW returns the number of characters without the terminating zero, so the
  // resize cuts the buffer down to the path itself.
  std::wstring path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

// Each variant has a folder of its own because the file itself has to be called wintun.dll:
// "partial" gives fake_wintun_partial/wintun.dll beside the test program.
fs::path fake_dll(const char* variant) {
  return test_folder() / (std::string("fake_wintun_") + variant) / "wintun.dll";
}

// The fake's hooks, through a reference of the test's own on the loaded module.
class FakeWintun {
 public:
  explicit FakeWintun(const fs::path& dll) : module_(LoadLibraryW(dll.c_str())) {
    reset_ = reinterpret_cast<FakeWintunResetFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FakeWintunReset")));
    push_ = reinterpret_cast<FakeWintunPushFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FakeWintunPush")));
    take_ =
        reinterpret_cast<FakeWintunTakeSentFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FakeWintunTakeSent")));
    stats_ = reinterpret_cast<FakeWintunStatsFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FakeWintunStats")));
    log_ = reinterpret_cast<FakeWintunLogFn>(reinterpret_cast<void*>(GetProcAddress(module_, "FakeWintunLog")));
  }
  ~FakeWintun() { FreeLibrary(module_); }
  FakeWintun(const FakeWintun&) = delete;
  FakeWintun& operator=(const FakeWintun&) = delete;

  bool loaded() const { return module_ && reset_ && push_ && take_ && stats_ && log_; }
  void reset(DWORD failures = 0) const { reset_(failures); }
  void push(const std::vector<std::uint8_t>& packet) const { push_(packet.data(), static_cast<DWORD>(packet.size())); }
  std::vector<std::uint8_t> take_sent() const {
    std::vector<std::uint8_t> out(4096);
    out.resize(take_(out.data(), static_cast<DWORD>(out.size())));
    return out;
  }
  // A message of the library's own, through the logger it was given.
  void log(int level, const wchar_t* message) const { log_(level, message); }
  FakeWintunCounters stats() const {
    FakeWintunCounters s{};
    stats_(&s);
    return s;
  }

 private:
  HMODULE module_;
  FakeWintunResetFn reset_ = nullptr;
  FakeWintunPushFn push_ = nullptr;
  FakeWintunTakeSentFn take_ = nullptr;
  FakeWintunStatsFn stats_ = nullptr;
  FakeWintunLogFn log_ = nullptr;
};

// The path of the wintun.dll loaded in this process, or empty.
fs::path loaded_wintun() {
  // GetModuleHandleW takes no reference, so asking does not itself keep the library loaded; the
  // checks that it was unloaded depend on this.
  HMODULE module = GetModuleHandleW(L"wintun.dll");
  if (!module) {
    return {};
  }
  std::wstring path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path);
}

class WintunAdapterTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep the folders of different runs and tests apart. Remains
  // of an earlier run under the same name are cleared first.
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv-wintun-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "program");
    fs::create_directories(root / "assets");
    fs::create_directories(root / "empty");
  }
  void TearDown() override {
    // The DLL folder is a setting of the whole process, so it goes back to the default for the
    // next test.
    SetDllDirectoryW(nullptr);
    std::error_code ignored;
    // The test body's locals are gone by now, a loaded DLL among them, so its file can be deleted.
    // The error_code overload keeps a failed removal from throwing.
    fs::remove_all(root, ignored);
  }

  TunnelAdapterOptions options() const {
    return {.name = "Quorvantelis",
            .address = asio::ip::make_address_v4("10.8.0.2"),
            .processes = processes,
            .program_folder = (root / "program").string(),
            .assets_folder = (root / "assets").string()};
  }
  // The complete fake in the program's folder, reset with `failures`.
  std::unique_ptr<FakeWintun> fake_beside_program(DWORD failures = 0) {
    fs::copy_file(fake_dll("complete"), root / "program" / "wintun.dll", fs::copy_options::overwrite_existing);
    // Loaded from the path that the adapter tries first, so Windows gives both of them the same
    // module.
    auto fake = std::make_unique<FakeWintun>(root / "program" / "wintun.dll");
    EXPECT_TRUE(fake->loaded());
    fake->reset(failures);
    return fake;
  }

  fs::path root;
  // Records the commands the adapter asks for, so the tests can check them without changing the
  // machine's network settings.
  std::shared_ptr<FakeProcessRunner> processes = std::make_shared<FakeProcessRunner>();
};

TEST_F(WintunAdapterTest, SearchOrder) {
  struct Case {
    const char* what;
    bool in_program;
    bool in_assets;
    bool on_search_path;
    fs::path expected;
  };
  // This file is already called wintun.dll, so in the last case its own folder serves as the
  // search path and no copy is made.
  const fs::path complete = fake_dll("complete");
  const Case cases[] = {
      {"program folder first", true, true, true, root / "program" / "wintun.dll"},
      {"then assets", false, true, true, root / "assets" / "wintun.dll"},
      {"then the system's search", false, false, true, complete},
  };
  for (const auto& c : cases) {
    // The rounds share one root, so the copies of the round before have to go. That works only
    // because its library was unloaded: Windows does not delete a loaded DLL.
    fs::remove(root / "program" / "wintun.dll");
    fs::remove(root / "assets" / "wintun.dll");
    if (c.in_program)
      fs::copy_file(complete, root / "program" / "wintun.dll");
    if (c.in_assets)
      fs::copy_file(complete, root / "assets" / "wintun.dll");
    // The search folder holds a DLL in all three cases, so the first two also show that the
    // program and assets folders come before it.
    SetDllDirectoryW(c.on_search_path ? complete.parent_path().c_str() : (root / "empty").c_str());
    // A wintun.dll still in memory would answer a load by bare name, whatever the folders hold, so
    // each round has to start without one.
    ASSERT_TRUE(loaded_wintun().empty()) << c.what;
    {
      auto adapter = open_tunnel_adapter(options());
      ASSERT_TRUE(adapter.has_value()) << c.what << ": " << adapter.error();
      // equivalent compares the files themselves, so a different spelling of the same path still
      // matches.
      EXPECT_TRUE(fs::equivalent(loaded_wintun(), c.expected)) << c.what << ": " << loaded_wintun().string();
    }
    // The adapter ended with the block above and must have released the last reference to the
    // library.
    EXPECT_TRUE(loaded_wintun().empty()) << c.what << ": the library stays loaded";
  }
}

TEST_F(WintunAdapterTest, LoadFailures) {
  // An empty search folder leaves no fake DLL to be found, as the program and assets folders are
  // empty too.
  SetDllDirectoryW((root / "empty").c_str());
  auto missing = open_tunnel_adapter(options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Failed to load wintun.dll: ")) << missing.error();
  EXPECT_NE(missing.error().find("(os error 126)"), std::string::npos) << missing.error();

  // This variant loads but lacks WintunSendPacket, so the opening fails with the DLL already in
  // memory. The checks below want it unloaded again and no command run.
  fs::copy_file(fake_dll("partial"), root / "program" / "wintun.dll");
  auto partial = open_tunnel_adapter(options());
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error().starts_with("Failed to load wintun.dll: WintunSendPacket not found: "))
      << partial.error();
  EXPECT_TRUE(loaded_wintun().empty());
  EXPECT_TRUE(processes->command_lines().empty());
}

TEST_F(WintunAdapterTest, CreateOpenAndSession) {
  auto fake = fake_beside_program();
  {
    auto adapter = open_tunnel_adapter(options());
    ASSERT_TRUE(adapter.has_value()) << adapter.error();
    const auto stats = fake->stats();
    EXPECT_EQ(stats.adapters_created, 1);
    EXPECT_EQ(stats.adapters_opened, 0);
    EXPECT_EQ(std::wstring(stats.last_tunnel_type), L"Tunnel");
    EXPECT_EQ(stats.last_capacity, 0x4000000u);
    EXPECT_EQ(processes->command_lines(), (std::vector<std::vector<std::string>>{
                                              {"netsh", "interface", "ipv4", "set", "address", "name=\"Quorvantelis\"",
                                               "static", "10.8.0.2", "255.255.255.0", "none"},
                                              {"netsh", "interface", "ipv4", "set", "subinterface",
                                               "interface=\"Quorvantelis\"", "mtu=1452", "store=persistent"}}));
    for (const auto& request : processes->requests()) {
      EXPECT_TRUE(request.options.no_console_window);
      EXPECT_FALSE(request.options.capture_stdout);
      EXPECT_EQ(request.options.timeout, kAdapterSetupLimit);
    }
  }
  EXPECT_EQ(fake->stats().sessions_ended, 1);
  EXPECT_EQ(fake->stats().adapters_closed, 1);

  fake->reset(FAKE_WINTUN_FAIL_CREATE);
  EXPECT_TRUE(open_tunnel_adapter(options()).has_value());
  EXPECT_EQ(fake->stats().adapters_opened, 1);

  fake->reset(FAKE_WINTUN_FAIL_CREATE | FAKE_WINTUN_FAIL_OPEN);
  auto neither = open_tunnel_adapter(options());
  ASSERT_FALSE(neither.has_value());
  EXPECT_TRUE(neither.error().starts_with("Failed to create/open Wintun adapter: ")) << neither.error();
  EXPECT_NE(neither.error().find("(os error 2)"), std::string::npos) << neither.error();  // the opening's error

  fake->reset(FAKE_WINTUN_FAIL_SESSION);
  auto no_session = open_tunnel_adapter(options());
  ASSERT_FALSE(no_session.has_value());
  EXPECT_TRUE(no_session.error().starts_with("Wintun session start error: ")) << no_session.error();
  EXPECT_EQ(fake->stats().adapters_closed, 1);
}

TEST_F(WintunAdapterTest, WintunsOwnMessagesReachTheLogAtTheirLevels) {
  auto fake = fake_beside_program(FAKE_WINTUN_FAIL_CREATE | FAKE_WINTUN_FAIL_OPEN);
  client::test::LogCapture log;
  ASSERT_FALSE(open_tunnel_adapter(options()).has_value());
  // The library's reason for the failed creation, beside our own error text.
  EXPECT_EQ(log.count("ERROR quorvantelis_client::interceptor::wintun: "
                      "Failed to create adapter: the driver could not be installed"),
            1u);

  fake->reset();
  auto adapter = open_tunnel_adapter(options());
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  log.clear();
  fake->log(0, L"Using existing driver 0.14");
  fake->log(1, L"Adapter \u00e9 is slow");
  fake->log(2, L"Failed to set up adapter");
  fake->log(7, L"Unknown level");
  EXPECT_EQ(log.count(" INFO quorvantelis_client::interceptor::wintun: Using existing driver 0.14"), 1u);
  EXPECT_EQ(log.count(" WARN quorvantelis_client::interceptor::wintun: Adapter \xc3\xa9 is slow"), 1u);
  EXPECT_EQ(log.count("ERROR quorvantelis_client::interceptor::wintun: Failed to set up adapter"), 1u);
  EXPECT_EQ(log.count("ERROR quorvantelis_client::interceptor::wintun: Unknown level"), 1u);
}

TEST_F(WintunAdapterTest, FiveEmptyReadsThenTheWait) {
  auto fake = fake_beside_program();
  auto adapter = open_tunnel_adapter(options());
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> got;
    // The bytes are copied inside the callback because the packet is released before receive
    // returns, as the last check shows.
    auto received =
        (*adapter)->receive([&](std::span<const std::uint8_t> packet) { got.assign(packet.begin(), packet.end()); });
    // A failed read becomes an empty vector, which cannot equal the packet pushed below.
    return received.has_value() ? got : std::vector<std::uint8_t>{};
  });
  ASSERT_TRUE(tools::wait_until([&] { return fake->stats().empty_receives == 5; }, 5s));
  // Time in which a reader that kept polling would drive the count past five.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake->stats().empty_receives, 5);  // waiting on the event, not polling
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  fake->push({0x45, 1, 2, 3});
  EXPECT_EQ(reader.get(), (std::vector<std::uint8_t>{0x45, 1, 2, 3}));
  EXPECT_EQ(fake->stats().packets_outstanding, 0);
}

TEST_F(WintunAdapterTest, EveryPacketReleasedAndShutdownWakes) {
  auto fake = fake_beside_program();
  auto adapter = open_tunnel_adapter(options());
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  for (std::uint8_t i = 0; i < 3; ++i) {
    fake->push({i});
  }
  int seen = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*adapter)->receive([&](std::span<const std::uint8_t> packet) { seen += packet[0]; }).has_value());
  }
  EXPECT_EQ(seen, 0 + 1 + 2);
  EXPECT_EQ(fake->stats().packets_outstanding, 0);

  ASSERT_TRUE((*adapter)->send(3, [](std::span<std::uint8_t> out) { out[0] = 7, out[1] = 8, out[2] = 9; }).has_value());
  EXPECT_EQ(fake->take_sent(), (std::vector<std::uint8_t>{7, 8, 9}));

  auto blocked = std::async(std::launch::async, [&] { return (*adapter)->receive([](auto) {}); });
  ASSERT_TRUE(tools::wait_until([&] { return fake->stats().empty_receives >= 5; }, 5s));
  (*adapter)->wake();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get().error().text, "The session is shutting down");
  // After the wake-up a waiting packet still comes out, then the read fails at once.
  fake->push({42});
  EXPECT_TRUE((*adapter)->receive([](auto) {}).has_value());
  EXPECT_FALSE((*adapter)->receive([](auto) {}).has_value());

  fake->reset(FAKE_WINTUN_FAIL_ALLOCATE);
  const auto refused = (*adapter)->send(3, [](auto) { ADD_FAILURE() << "filled without room"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("(os error 111)"), std::string::npos) << refused.error();
}

// The adapter goes away under a waiting pump (disabled, or lost when the PC resumed from sleep): the read
// says so, and the pump ends by itself instead of retrying for ever, whether or not the driver wakes it.
TEST_F(WintunAdapterTest, EndOfFileEndsThePump) {
  auto fake = fake_beside_program();
  for (const DWORD end : {DWORD{FAKE_WINTUN_END_OF_FILE}, DWORD{FAKE_WINTUN_END_OF_FILE | FAKE_WINTUN_NO_WAKE}}) {
    SCOPED_TRACE(end & FAKE_WINTUN_NO_WAKE ? "the waiting reader is not woken" : "the waiting reader is woken");
    fake->reset(0);
    auto interceptor =
        client::WindowsWintunInterceptor::create("Quorvantelis", asio::ip::make_address_v4("10.8.0.2"),
                                                 std::make_shared<client::HostRoutes>(processes), options());
    ASSERT_TRUE(interceptor.has_value()) << interceptor.error().text;
    client::test::LogCapture log;
    client::test::Runtime runtime{1};
    client::test::PlainPeer relay_a;
    client::test::PlainPeer relay_b;
    const auto running = std::make_shared<std::atomic<bool>>(true);
    auto pump = std::async(std::launch::async, [&] {
      daemon::run_interceptor_pump(
          {running, *interceptor, std::make_shared<daemon::LastDestination>(),
           client::test::make_client(runtime.executor(), relay_a.endpoint(), relay_b.endpoint())});
    });
    ASSERT_TRUE(tools::wait_until([&] { return fake->stats().empty_receives >= 5; }, 5s));
    fake->reset(end);
    const bool ended = pump.wait_for(5s) == std::future_status::ready;
    running->store(false);
    if (!ended) {
      (*interceptor)->shutdown();  // a pump that did not end by itself still ends with the test
    }
    ASSERT_TRUE(ended) << "the pump still reads an adapter that is gone";
    EXPECT_EQ(log.count("The tunnel adapter is gone, so the tunnel ends: FilterError(\"Wintun receive error: "),
              1u);
    EXPECT_EQ(log.count("(os error 38)"), 1u);  // ERROR_HANDLE_EOF

    std::vector<std::uint8_t> buffer(64);
    const auto read = (*interceptor)->recv_intercepted(buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().adapter_gone);
  }
}

TEST_F(WintunAdapterTest, InterceptorKeepsTheIndexWhenTheLookupFails) {
  auto fake = fake_beside_program();
  // Set up before create, which writes the message counted at the end.
  client::test::LogCapture log;
  auto routes = std::make_shared<client::HostRoutes>(processes);
  // An index set beforehand lets the check below tell a value that was kept from one that was
  // overwritten.
  routes->set_adapter_if_index(17);
  auto interceptor = client::WindowsWintunInterceptor::create("Quorvantelis", asio::ip::make_address_v4("10.8.0.2"),
                                                              routes, options());
  ASSERT_TRUE(interceptor.has_value()) << interceptor.error().text;
  EXPECT_EQ(routes->adapter_if_index(), 17u);  // wine knows no interface of that alias
  EXPECT_EQ(log.count("Wintun adapter 'Quorvantelis' interface index not found"), 1u);
}

}  // namespace
}  // namespace qv::platform
