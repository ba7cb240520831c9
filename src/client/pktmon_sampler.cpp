#include "client/pktmon_sampler.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "client/pktmon_output.hpp"
#include "common/quote.hpp"
#include "platform/packet_capture.hpp"
#include "platform/program_time_limits.hpp"

namespace qv::client {
namespace {

constexpr const char* kCaptureFile = "qv_pktmon.etl";
constexpr const char* kTextFile = "qv_pktmon_out.txt";

void run_pktmon(const platform::ProcessRunner& processes, std::vector<std::string> args) {
  (void)processes.run({"pktmon",
                       std::move(args),
                       {.no_console_window = true, .capture_stdout = false, .timeout = platform::kPktmonCommandLimit}});
}

std::optional<std::vector<unsigned char>> read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<asio::ip::address_v4> sample_game_ports(const std::vector<std::uint16_t>& ports,
                                                    const PktmonSampler& sampler) {
  if (ports.empty() || !sampler.available) {
    return {};
  }
  const auto folder = sampler.make_work_folder ? sampler.make_work_folder() : platform::create_private_capture_folder();
  if (!folder) {
    return {};
  }
  const std::string capture = path_text(*folder / kCaptureFile);
  const std::string text = path_text(*folder / kTextFile);
  const platform::ProcessRunner& processes = *sampler.processes;
  run_pktmon(processes, {"stop"});
  run_pktmon(processes, {"filter", "add", "GameUDP", "-t", "UDP"});
  run_pktmon(processes, {"start", "-c", "--pkt-size", "64", "-f", capture});
  std::this_thread::sleep_for(sampler.capture_time);
  run_pktmon(processes, {"stop"});
  run_pktmon(processes, {"etl2txt", capture, "-o", text});

  std::vector<asio::ip::address_v4> addresses;
  if (const auto bytes = read_whole(*folder / kTextFile)) {
    addresses = parse_pktmon_output(read_text_any_encoding(*bytes), ports);
  }
  std::error_code ignored;
  std::filesystem::remove_all(*folder, ignored);
  std::filesystem::remove(sampler.current_folder / "PktMon.etl", ignored);
  return addresses;
}

platform::ProcessRequest capture_filter_removal_command() {
  return {"pktmon",
          {"filter", "remove"},
          {.no_console_window = false, .capture_stdout = false, .timeout = platform::kPktmonCommandLimit}};
}

}  // namespace qv::client
