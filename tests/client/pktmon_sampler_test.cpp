/*
 * Follows a packet monitor capture from its text output to the list of game server addresses.
 * Endpoint tokens are split into address and port, text in several encodings becomes UTF-8, and
 * the packets on the game's ports are counted so that the busiest address comes first. The fixture
 * then drives the whole sampler with a fake process runner that writes the converted text itself,
 * inside a temporary folder.
 */
#include "client/pktmon_sampler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/pktmon_output.hpp"
#include "platform/packet_capture.hpp"
#include "platform/process_id.hpp"
#include "platform/program_time_limits.hpp"
#include "support/fixture.hpp"
#include "testing/fake_process_runner.hpp"

namespace qv::client {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcessRunner;
using Lines = std::vector<std::vector<std::string>>;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// The span only points into the string. Callers may pass a temporary because it lives until the
// end of the full expression that reads the span.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(PktmonEndpoint, Tokens) {
  using Parsed = std::optional<std::pair<asio::ip::address_v4, std::uint16_t>>;
  // The text after the last dot is the port, and trailing colons and commas are ignored.
  // 203.0.113.3074 therefore fails, as only three address parts remain; a leading zero in an
  // address part and a port above 65535 are refused too.
  const std::pair<const char*, Parsed> cases[] = {
      {"10.0.0.5.999", Parsed{{v4("10.0.0.5"), 999}}},
      {"203.0.113.9.3074:", Parsed{{v4("203.0.113.9"), 3074}}},
      {"203.0.113.9.3074:,:", Parsed{{v4("203.0.113.9"), 3074}}},
      {"203.0.113.9.+80", Parsed{{v4("203.0.113.9"), 80}}},
      {"203.0.113.9.65535", Parsed{{v4("203.0.113.9"), 65535}}},
      {"203.0.113.9.65536", std::nullopt},
      {"203.0.113.9.-1", std::nullopt},
      {"203.0.113.9.+", std::nullopt},
      {"203.0.113.9.", std::nullopt},
      {"203.0.113.9", std::nullopt},
      {"203.0.113.3074", std::nullopt},
      {"010.0.0.5.999", std::nullopt},
      {"00-15-5D-01-02-03", std::nullopt},
  };
  for (const auto& [token, parsed] : cases) {
    EXPECT_EQ(parse_pktmon_endpoint(token), parsed) << token;
  }
}

TEST(PktmonOutput, CountsTheGamesPublicDestinationsInEveryEncoding) {
  const std::vector<std::uint16_t> ports{3074};
  for (const char* file : {"pktmon/game_udp_utf16_bom.txt", "pktmon/game_udp_utf16.txt", "pktmon/game_udp_utf8.txt"}) {
    const auto addresses = parse_pktmon_output(read_text_any_encoding(bytes_of(test::read_fixture(file))), ports);
    ASSERT_EQ(addresses.size(), 3u) << file;
    EXPECT_EQ(addresses[0], v4("203.0.113.9")) << file;  // three packets, the others one each
    // The other two addresses tie at one packet each, so they are compared as a set and their
    // order stays open.
    EXPECT_EQ((std::set<asio::ip::address_v4>(addresses.begin() + 1, addresses.end())),
              (std::set<asio::ip::address_v4>{v4("198.51.100.7"), v4("198.51.100.8")}))
        << file;
  }
  EXPECT_TRUE(
      parse_pktmon_output(test::read_fixture("pktmon/game_udp_utf8.txt"), std::vector<std::uint16_t>{9}).empty());
}

TEST(PktmonOutput, TextEncodings) {
  EXPECT_EQ(read_text_any_encoding(bytes_of("a")), "a");
  // The length is explicit because the text holds zero bytes. The literal is split after \xFE
  // since the letter a is a hex digit and would otherwise join the escape.
  EXPECT_EQ(read_text_any_encoding(bytes_of(std::string("\xFF\xFE"
                                                        "a\0\xE3\0",
                                                        6))),
            "a\xC3\xA3");
  // Without a byte order mark this is still read as UTF-16. The unpaired surrogate D800 turns into
  // the replacement character U+FFFD, b survives, and the odd last byte z is dropped.
  EXPECT_EQ(read_text_any_encoding(bytes_of(std::string("a\0\x00\xD8"
                                                        "b\0z",
                                                        7))),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(read_text_any_encoding(bytes_of("ok\xFF")), "ok\xEF\xBF\xBD");
}

class PktmonSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    root = fs::temp_directory_path() /
           ("qv-sampler-test-" + std::to_string(platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "cwd");
    // Stands in for a capture under the default name in the current folder, which sampling has to
    // delete as well.
    std::ofstream(root / "cwd" / "PktMon.etl") << "default capture";
    sampler.make_work_folder = [this]() -> std::optional<fs::path> {
      fs::create_directory(root / "capture");
      return root / "capture";
    };
    sampler.available = true;
    sampler.capture_time = std::chrono::milliseconds(0);
    sampler.current_folder = root / "cwd";
    sampler.processes = processes;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  std::shared_ptr<FakeProcessRunner> processes =
      std::make_shared<FakeProcessRunner>([this](const platform::ProcessRequest& request) {
        // Only the conversion to text leaves a file behind; its arguments are etl2txt, the
        // capture, -o and the output path, hence args[3]. Binary mode keeps newline translation
        // from breaking the UTF-16 bytes.
        if (request.args.size() == 4 && request.args[0] == "etl2txt") {
          std::ofstream(fs::u8path(request.args[3]), std::ios::binary)
              << test::read_fixture("pktmon/game_udp_utf16_bom.txt");
        }
        return FakeProcessRunner::output("");
      });
  PktmonSampler sampler;
};

TEST_F(PktmonSamplerTest, CaptureCommandsResultAndCleanUp) {
  const auto addresses = sample_game_ports({3074, 3075}, sampler);
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[0], v4("203.0.113.9"));
  const std::string etl = (root / "capture" / "qv_pktmon.etl").string();
  const std::string txt = (root / "capture" / "qv_pktmon_out.txt").string();
  // The order matters: the capture must be stopped before etl2txt reads the file that start named.
  // The filter takes all UDP and no command names 3074 or 3075, so the ports are applied to the
  // text afterwards.
  EXPECT_EQ(processes->command_lines(), (Lines{{"pktmon", "stop"},
                                               {"pktmon", "filter", "add", "GameUDP", "-t", "UDP"},
                                               {"pktmon", "start", "-c", "--pkt-size", "64", "-f", etl},
                                               {"pktmon", "stop"},
                                               {"pktmon", "etl2txt", etl, "-o", txt}}));
  for (const auto& request : processes->requests()) {
    EXPECT_TRUE(request.options.no_console_window);
    EXPECT_EQ(request.options.timeout, platform::kPktmonCommandLimit);
  }
  EXPECT_FALSE(fs::exists(root / "capture"));
  EXPECT_FALSE(fs::exists(root / "cwd" / "PktMon.etl"));
}

TEST_F(PktmonSamplerTest, NothingRunsWithoutPortsOrAFolder) {
  EXPECT_TRUE(sample_game_ports({}, sampler).empty());
  sampler.make_work_folder = [] { return std::optional<fs::path>(); };
  EXPECT_TRUE(sample_game_ports({3074}, sampler).empty());
  // Checked after both calls, so neither the empty port list nor the missing folder may start a
  // process.
  EXPECT_TRUE(processes->requests().empty());
}

TEST_F(PktmonSamplerTest, NoPacketMonitorNoSampling) {
  sampler.available = false;
  EXPECT_TRUE(sample_game_ports({3074}, sampler).empty());
  EXPECT_TRUE(processes->requests().empty());
  // A default-constructed sampler takes its availability from the platform, which is why the
  // fixture sets the flag itself.
  EXPECT_EQ(PktmonSampler{}.available, platform::packet_monitor_available());
}

// The first folder still exists when the second is made, so the call has to find a new name each
// time.
TEST(PrivateCaptureFolder, FreshEveryTime) {
  const auto first = platform::create_private_capture_folder();
  const auto second = platform::create_private_capture_folder();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(fs::is_directory(*first));
#ifndef _WIN32
  // The mask keeps just the owner, group and other bits, which must equal 0700: full access for
  // the owner and none for anyone else.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  fs::remove_all(*first);
  fs::remove_all(*second);
}

}  // namespace
}  // namespace qv::client
