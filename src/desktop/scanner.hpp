#pragma once
// The game registry: which running processes are games, the player's choices kept in games.json, and the
// route figures the game monitor computes per game. One scanner is shared by the game monitor, game
// discovery and the HTTP API; every method may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/guarded.hpp"
#include "common/log_targets.hpp"
#include "desktop/choices.hpp"
#include "desktop/game_status.hpp"
#include "platform/process_list.hpp"

namespace qv::desktop {

class GameScanner {
 public:
  using IdSet = std::unordered_set<std::string>;

  // games.json in the "Quorvantelis" folder of the roaming application-data folder, with the system's
  // process list.
  static std::shared_ptr<GameScanner> load();
  // Reads `choices_path` when given. A file that exists but cannot be read or parsed is first copied to
  // games.json.corrupt (and never saved over until that copy exists); the scanner starts on the defaults.
  static std::shared_ptr<GameScanner> load(std::optional<std::filesystem::path> choices_path,
                                           std::shared_ptr<const platform::ProcessList> processes);
  // No file, empty sets, Smart Routing on.
  static std::shared_ptr<GameScanner> empty(std::shared_ptr<const platform::ProcessList> processes = {});

  void accept(std::string_view id);
  void ignore(std::string_view id);
  void toggle(std::string_view id);

  std::vector<GameStatus> scan(std::uint32_t original_ping, std::uint32_t optimized_ping, std::uint32_t jitter_ms,
                               float packet_loss) const;

  void set_dynamic_games(std::vector<std::string> names);

  std::optional<GameMetrics> game_metrics(std::string_view id) const;
  void set_game_metrics(std::string id, bool bypass_direct, std::string route_reason, std::uint32_t original_ping,
                        std::uint32_t optimized_ping, std::uint32_t gain_percent, std::optional<std::string> server_ip);

  // Writes games.json; saves run one at a time.
  void save_choices();

  std::atomic<bool>& smart_bypass_enabled() { return smart_bypass_enabled_; }
  bool smart_bypass_enabled() const { return smart_bypass_enabled_.load(); }
  const std::optional<std::filesystem::path>& choices_path() const { return choices_path_; }
  // The copy a corrupt games.json is kept as.
  static std::filesystem::path corrupt_copy_path(const std::filesystem::path& choices_path);

  GameScanner(std::optional<std::filesystem::path> choices_path, std::shared_ptr<const platform::ProcessList> processes,
              Choices choices);

 private:
  // Copies a corrupt file that could not be copied yet; nothing when it is safe to write games.json,
  // else the reason the copy failed.
  std::optional<std::string> keep_corrupt_file_locked();

  const std::optional<std::filesystem::path> choices_path_;
  const std::shared_ptr<const platform::ProcessList> processes_;
  // Taken before the set locks: a save copies the sets and writes the file as one step, so the last save
  // to start writes the newest choices.
  std::mutex save_mutex_;
  bool corrupt_file_pending_ = false;  // under save_mutex_
  mutable Guarded<IdSet> disabled_;
  mutable Guarded<IdSet> accepted_;
  mutable Guarded<IdSet> ignored_;
  SharedGuarded<IdSet> dynamic_games_;
  SharedGuarded<std::unordered_map<std::string, GameMetrics>> game_metrics_;
  std::atomic<bool> smart_bypass_enabled_;
};

}  // namespace qv::desktop
