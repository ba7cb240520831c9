#include "desktop/games_discovery.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/text.hpp"
#include "common/txt_items.hpp"
#include "common/unicode_case.hpp"
#include "common/unicode_text.hpp"

namespace qv::desktop {
namespace {

constexpr std::string_view kItemPrefix = "games=";
constexpr auto kDiscoveryEvery = std::chrono::seconds(60);

}  // namespace

std::optional<std::vector<std::string>> parse_game_list(std::string_view txt) {
  const auto item = find_item(txt, kItemPrefix);
  if (!item) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A value of CS2, "Dota2",, gives cs2 and dota2: parts are trimmed before the quotes go, and
  // empty ones are dropped.
  for (const auto part : split(without_leading_repeats(*item, kItemPrefix), ',')) {
    auto name = unicode_lower(without_quotes(trim_unicode_space(part)));
    if (!name.empty()) {
      names.push_back(std::move(name));
    }
  }
  if (names.empty()) {
    return std::nullopt;
  }
  return names;
}

// Escaping quotes, backslashes and control characters keeps the list on one log line and the name
// boundaries clear.
std::string game_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '"';
    for (const char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

asio::awaitable<void> run_games_discovery(std::shared_ptr<GameScanner> scanner, GamesDiscoverySettings settings) {
  for (;;) {
    if (const auto txt = co_await client::query_txt_record(settings.record_name, settings.lookup)) {
      if (auto names = parse_game_list(*txt)) {
        QV_INFO(kDesktopLogTarget, "Discovered {} dynamic games from DNS TXT: {}", names->size(),
                game_list_text(*names));
        // The move comes after the log line, which still reads the names.
        scanner->set_dynamic_games(std::move(*names));
      }
    }
    // Reached after a failure too, so retries are also spaced a minute apart.
    co_await settings.sleeper->sleep(kDiscoveryEvery);
  }
}

}  // namespace qv::desktop
