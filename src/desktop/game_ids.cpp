/*
 * Turns executable names into lower-case ids and looks ids up in two independent constant tables,
 * one for membership and one for shown names. An id may be in just one of them: pubg is built in
 * without a shown name, and hl2_linux has a shown name without being built in.
 */
#include "desktop/game_ids.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/unicode_case.hpp"

namespace qv::desktop {
namespace {

// Entries are lower case without .exe, because the lookup compares exactly and game_id yields that
// form. The size must match the entries: a spare slot would be an empty view and match an empty
// id.
constexpr std::array<std::string_view, 22> kBuiltinGames = {
    "cs2",           "csgo",
    "gta5",          "pubg",
    "quake",         "quake2",
    "quake3",        "glquake",
    "ezquake",       "winquake",
    "ioquake3",      "dota2",
    "r5apex",        "valorant",
    "deadlock",      "overwatch",
    "rainbowsix",    "leagueclient",
    "rocketleague",  "teeworlds",
    "teeworlds_srv", "fortniteclient-win64-shipping",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDisplayNames = {{
    {"cs2", "Counter-Strike 2"},
    {"gta5", "Grand Theft Auto V"},
    {"dota2", "Dota 2"},
    {"quake", "Quake"},
    {"ezquake", "ezQuake"},
    {"winquake", "WinQuake"},
    {"valorant", "Valorant"},
    {"fortnite", "Fortnite"},
    {"hl2_linux", "Half-Life / Source"},
    {"teeworlds", "Teeworlds"},
    {"teeworlds_srv", "Teeworlds Dedicated Server"},
}};

constexpr std::string_view kExe = ".exe";

}  // namespace

std::string game_id(std::string_view exe_name) {
  std::string id = unicode_lower(exe_name);
  if (id.ends_with(kExe)) {
    // Lowering comes first, so CS2.EXE also loses its suffix and gives cs2.
    id.resize(id.size() - kExe.size());
  }
  return id;
}

bool is_builtin_game(std::string_view id) {
  return std::find(kBuiltinGames.begin(), kBuiltinGames.end(), id) != kBuiltinGames.end();
}

std::string display_name(std::string_view id, std::string_view exe_name) {
  for (const auto& [known, name] : kDisplayNames) {
    if (known == id) {
      return std::string(name);
    }
  }
  // Case-sensitive, unlike game_id: foo.exe.exe is shown as Foo, but foo.EXE as Foo.EXE.
  while (exe_name.ends_with(kExe)) {
    exe_name.remove_suffix(kExe.size());
  }
  return unicode_upper_first(exe_name);
}

}  // namespace qv::desktop
