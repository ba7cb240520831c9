#pragma once
// How a process becomes a game: its id, the built-in game list and the names shown for games.

#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

// The executable's file name lower-cased (full Unicode mapping) with one trailing ".exe" removed.
std::string game_id(std::string_view exe_name);

bool is_builtin_game(std::string_view id);

// The table's name for `id`, else the file name without its trailing ".exe"s (exact case) and with its
// first character upper-cased.
std::string display_name(std::string_view id, std::string_view exe_name);

}  // namespace qv::desktop
