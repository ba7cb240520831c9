#include "desktop/scanner.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/log.hpp"
#include "platform/os_error.hpp"
#include "common/quote.hpp"
#include "common/unicode_case.hpp"
#include "desktop/game_ids.hpp"
#include "platform/app_folders.hpp"
#include "platform/durable_file.hpp"

namespace qv::desktop {
namespace {

// As UTF-8 on every system, in quotes.
std::string quoted_path_text(const std::filesystem::path& path) { return quoted_path(path_text(path)); }

// A hash set has no fixed order; sorting makes equal choices give equal lists in the file.
std::vector<std::string> sorted(const GameScanner::IdSet& set) {
  std::vector<std::string> list(set.begin(), set.end());
  std::sort(list.begin(), list.end());
  return list;
}

GameScanner::IdSet to_set(std::vector<std::string> list) {
  return GameScanner::IdSet(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

struct LoadOutcome {
  Choices choices;
  std::optional<std::string> failure;  // the file exists but could not be used
};

// Tells three cases apart: no file (defaults, no failure), a file that was read (its choices), and
// a file that could not be used (defaults plus the reason), which makes load keep a copy.
LoadOutcome read_choices_file(const std::filesystem::path& path) {
  std::error_code exists_error;
  const bool exists = std::filesystem::exists(path, exists_error);
  // exists() also returns false when the check itself fails, so only a false without an error
  // means there is no file. After an error the file is still tried, and is used if it opens.
  if (!exists && !exists_error) {
    return {};  // no choices saved yet
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {Choices{}, exists_error ? os_error_text(exists_error) : std::string("the file cannot be opened")};
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // For an empty file the insertion above marks `bytes` as failed, not `file`, so the empty text
  // goes on to parse_choices.
  if (file.bad()) {
    return {Choices{}, std::string("the file cannot be read")};
  }
  auto parsed = parse_choices(bytes.str());
  if (!parsed) {
    return {Choices{}, std::move(parsed).error()};
  }
  return {std::move(*parsed), std::nullopt};
}

}  // namespace

// Adds to the whole name instead of replacing the extension: games.json becomes
// games.json.corrupt.
std::filesystem::path GameScanner::corrupt_copy_path(const std::filesystem::path& choices_path) {
  auto copy = choices_path;
  copy += ".corrupt";
  return copy;
}

// Takes its parts as given and reads no file. A null `processes` stands for the system's process
// list.
GameScanner::GameScanner(std::optional<std::filesystem::path> choices_path,
                         std::shared_ptr<const platform::ProcessList> processes, Choices choices)
    : choices_path_(std::move(choices_path)),
      processes_(processes ? std::move(processes) : platform::system_process_list()),
      disabled_(to_set(std::move(choices.disabled))),
      accepted_(to_set(std::move(choices.accepted))),
      ignored_(to_set(std::move(choices.ignored))),
      smart_bypass_enabled_(choices.smart_bypass_enabled) {}

// Without an application-data folder the scanner still works, but has no path, so its choices last
// only as long as the object.
std::shared_ptr<GameScanner> GameScanner::load() {
  auto folder = platform::roaming_app_data_folder();
  if (!folder) {
    return empty();
  }
  return load(*folder / "Quorvantelis" / "games.json", platform::system_process_list());
}

std::shared_ptr<GameScanner> GameScanner::load(std::optional<std::filesystem::path> choices_path,
                                               std::shared_ptr<const platform::ProcessList> processes) {
  if (!choices_path) {
    return empty(std::move(processes));
  }
  auto outcome = read_choices_file(*choices_path);
  auto scanner =
      std::make_shared<GameScanner>(std::move(choices_path), std::move(processes), std::move(outcome.choices));
  if (outcome.failure) {
    std::lock_guard lock(scanner->save_mutex_);
    scanner->corrupt_file_pending_ = true;
    const std::string path = quoted_path_text(*scanner->choices_path_);
    const std::string copy = quoted_path_text(corrupt_copy_path(*scanner->choices_path_));
    if (const auto copy_failure = scanner->keep_corrupt_file_locked()) {
      QV_WARN(kScannerLogTarget, "Could not read the game choices from {}: {}; could not keep a copy as {}: {}", path,
              *outcome.failure, copy, *copy_failure);
    } else {
      QV_WARN(kScannerLogTarget, "Could not read the game choices from {}: {}; kept a copy as {}", path,
              *outcome.failure, copy);
    }
  }
  return scanner;
}

std::shared_ptr<GameScanner> GameScanner::empty(std::shared_ptr<const platform::ProcessList> processes) {
  return std::make_shared<GameScanner>(std::nullopt, std::move(processes), Choices{});
}

std::optional<std::string> GameScanner::keep_corrupt_file_locked() {
  if (!corrupt_file_pending_) {
    return std::nullopt;
  }
  std::error_code error;
  std::filesystem::copy_file(*choices_path_, corrupt_copy_path(*choices_path_),
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    return os_error_text(error);
  }
  corrupt_file_pending_ = false;
  return std::nullopt;
}

// Changes all three sets while holding their locks, so a save running at the same time cannot see
// the id as both accepted and ignored. Accepting also switches a disabled game back on.
void GameScanner::accept(std::string_view id) {
  const std::string key = unicode_lower(id);
  accepted_.with([&](IdSet& accepted) {
    ignored_.with([&](IdSet& ignored) {
      disabled_.with([&](IdSet& disabled) {
        accepted.insert(key);
        ignored.erase(key);
        disabled.erase(key);
      });
    });
  });
  // Must come after the set locks are released: save_choices takes save_mutex_ first and then
  // these same locks.
  save_choices();
}

// Leaves disabled_ alone, so a game that was switched off stays so while it is ignored.
void GameScanner::ignore(std::string_view id) {
  const std::string key = unicode_lower(id);
  accepted_.with([&](IdSet& accepted) {
    ignored_.with([&](IdSet& ignored) {
      ignored.insert(key);
      accepted.erase(key);
    });
  });
  save_choices();
}

void GameScanner::toggle(std::string_view id) {
  const std::string key = unicode_lower(id);
  disabled_.with([&](IdSet& disabled) {
    // erase returns 0 when the id was absent, and only then is it inserted.
    if (!disabled.erase(key)) {
      disabled.insert(key);
    }
  });
  save_choices();
}

// The two pings are used for games without figures of their own; jitter and loss go into every
// entry.
std::vector<GameStatus> GameScanner::scan(std::uint32_t original_ping, std::uint32_t optimized_ping,
                                          std::uint32_t jitter_ms, float packet_loss) const {
  // One lock at a time, each released before the next; accepted games do not change detection.
  const IdSet disabled = disabled_.with([](const IdSet& set) { return set; });
  const IdSet ignored = ignored_.with([](const IdSet& set) { return set; });
  const IdSet dynamic = dynamic_games_.with_shared([](const IdSet& set) { return set; });

  std::vector<GameStatus> games;
  const auto processes = processes_->snapshot();
  // A failed process listing looks the same to the caller as no games running.
  if (!processes) {
    return games;
  }
  IdSet reported;
  for (const auto& process : *processes) {
    std::string id = game_id(process.exe_name);
    // Several processes with one id give a single entry, which carries the pid of the first one
    // listed.
    if (reported.contains(id) || ignored.contains(id)) {
      continue;
    }
    if (!dynamic.contains(id) && !is_builtin_game(id)) {
      continue;
    }
    reported.insert(id);
    GameStatus game;
    game.name = display_name(id, process.exe_name);
    game.pid = process.pid;
    game.enabled = !disabled.contains(id);
    game.pending_prompt = false;
    if (auto metrics = game_metrics(id)) {
      game.route_reason = std::move(metrics->route_reason);
      game.server_ip = std::move(metrics->server_ip);
      game.original_ping = metrics->original_ping;
      game.optimized_ping = metrics->optimized_ping;
      game.gain_percent = metrics->gain_percent;
      game.bypass_direct = metrics->bypass_direct;
    } else {
      // An original ping of 0 is replaced by 45, so 0 and 30 give 45 against 30 by the tunnel.
      // With 40 and 55 both figures become 40 and the game is shown as direct. An optimized ping
      // of 0 never counts as faster.
      const std::uint32_t base = original_ping == 0 ? 45 : original_ping;
      const bool tunnel_faster = optimized_ping != 0 && optimized_ping < base;
      game.route_reason = std::string(tunnel_faster ? kReasonTunnelActive : kReasonDirectFaster);
      game.bypass_direct = !tunnel_faster;
      game.original_ping = base;
      game.optimized_ping = tunnel_faster ? optimized_ping : base;
      game.gain_percent = 0;
    }
    game.packet_loss = packet_loss;
    game.jitter_ms = jitter_ms;
    // Moved last, because the lookups above still need the id.
    game.id = std::move(id);
    games.push_back(std::move(game));
  }
  return games;
}

// Replaces the whole list under one lock, so a scan sees either the old names or the new ones, not
// a mixture.
void GameScanner::set_dynamic_games(std::vector<std::string> names) {
  dynamic_games_.with([&](IdSet& set) {
    set.clear();
    for (const auto& name : names) {
      set.insert(unicode_lower(name));
    }
  });
}

// Returns a copy, so the caller holds nothing that a later set_game_metrics could change.
std::optional<GameMetrics> GameScanner::game_metrics(std::string_view id) const {
  return game_metrics_.with_shared([&](const auto& map) -> std::optional<GameMetrics> {
    const auto found = map.find(std::string(id));
    if (found == map.end()) {
      return std::nullopt;
    }
    return found->second;
  });
}

// Stores `id` without lowering its case, so it must already be spelled the way scan looks it up.
// Earlier figures for the same id are replaced as a whole.
void GameScanner::set_game_metrics(std::string id, bool bypass_direct, std::string route_reason,
                                   std::uint32_t original_ping, std::uint32_t optimized_ping,
                                   std::uint32_t gain_percent, std::optional<std::string> server_ip) {
  GameMetrics metrics{std::move(route_reason), original_ping,       optimized_ping, gain_percent,
                      bypass_direct,           std::move(server_ip)};
  game_metrics_.with([&](auto& map) { map.insert_or_assign(std::move(id), std::move(metrics)); });
}

void GameScanner::save_choices() {
  if (!choices_path_) {
    return;
  }
  std::lock_guard save_lock(save_mutex_);
  Choices choices;
  accepted_.with([&](IdSet& accepted) {
    ignored_.with([&](IdSet& ignored) {
      disabled_.with([&](IdSet& disabled) {
        choices.accepted = sorted(accepted);
        choices.ignored = sorted(ignored);
        choices.disabled = sorted(disabled);
      });
    });
  });
  choices.smart_bypass_enabled = smart_bypass_enabled_.load();
  if (const auto copy_failure = keep_corrupt_file_locked()) {
    // The unreadable file stays as it is until a copy of it exists.
    QV_WARN(kScannerLogTarget,
            "Could not save the game choices to {}: could not keep a copy of the unreadable file as {}: {}",
            quoted_path_text(*choices_path_), quoted_path_text(corrupt_copy_path(*choices_path_)), *copy_failure);
    return;
  }
  std::error_code ignored_error;
  std::filesystem::create_directories(choices_path_->parent_path(), ignored_error);
  auto temp = *choices_path_;
  temp.replace_extension("json.tmp");
  if (auto saved = platform::replace_file_durably(*choices_path_, temp, write_choices(choices)); !saved) {
    QV_WARN(kScannerLogTarget, "Could not save the game choices to {}: {}", quoted_path_text(*choices_path_),
            saved.error());
  }
}

}  // namespace qv::desktop
