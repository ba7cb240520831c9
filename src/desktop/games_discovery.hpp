#pragma once
// Further game process names published in a DNS TXT record (its "games=" item), read every 60 s and handed
// to the registry, which then detects those processes as games too.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/discovery.hpp"
#include "desktop/scanner.hpp"
#include "desktop/sleeper.hpp"

namespace qv::desktop {

inline constexpr std::string_view kGameListRecordName = "games.quorvantelis.net";

// The names of the first item that begins with exactly "games=" (every leading "games=" removed), split at
// ",", each trimmed of white space and then of double quotes, lower-cased; empty names dropped. Nothing when
// there is no such item or no name in it.
std::optional<std::vector<std::string>> parse_game_list(std::string_view txt);

// The names as the log shows them: ["a", "b"], with quotes, backslashes and control characters escaped.
std::string game_list_text(const std::vector<std::string>& names);

struct GamesDiscoverySettings {
  std::string record_name = std::string(kGameListRecordName);
  client::TxtLookup lookup;  // the five public resolvers
  std::shared_ptr<Sleeper> sleeper = std::make_shared<TimerSleeper>();
};

// Never ends; a failed query or an empty list changes nothing and logs nothing.
asio::awaitable<void> run_games_discovery(std::shared_ptr<GameScanner> scanner, GamesDiscoverySettings settings = {});

}  // namespace qv::desktop
