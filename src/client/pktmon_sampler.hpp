#pragma once
// The game-address sampler: a 250 ms capture of the PC's UDP traffic with Windows' packet monitor, read
// back as text, giving the public servers the game's local ports sent to, busiest first. Every failing
// step only makes the result shorter; nothing is logged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "platform/packet_capture.hpp"
#include "platform/process_runner.hpp"

namespace qv::client {

struct PktmonSampler {
  std::shared_ptr<const platform::ProcessRunner> processes = platform::system_process_runner();
  // Whether the system has a packet monitor; without one a sampling finds nothing and runs nothing.
  bool available = platform::packet_monitor_available();
  // Where one capture's files go: a fresh private folder, removed afterwards.
  std::function<std::optional<std::filesystem::path>()> make_work_folder;  // null: the system's
  std::chrono::milliseconds capture_time{250};
  std::filesystem::path current_folder = ".";  // where pktmon also leaves its default PktMon.etl
};

// One capture when the sampler's system has a packet monitor; an empty list otherwise and for no ports.
// Blocks for the capture. Two captures must not overlap (each stops the monitor first): the caller holds
// a lock for the whole run.
std::vector<asio::ip::address_v4> sample_game_ports(const std::vector<std::uint16_t>& ports,
                                                    const PktmonSampler& sampler);

// `pktmon filter remove`: removes every capture filter, the sampler's among them. Started normally, with
// the daemon's own standard streams.
platform::ProcessRequest capture_filter_removal_command();

}  // namespace qv::client
