#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/text.hpp"

namespace qv::log {
namespace {

struct LevelName {
  Level level;
  std::string_view lower;
  std::string_view padded;
  std::string_view colour;
};

constexpr LevelName kLevels[] = {
    {Level::Error, "error", "ERROR", "\x1b[31m"}, {Level::Warn, "warn", " WARN", "\x1b[33m"},
    {Level::Info, "info", " INFO", "\x1b[32m"},   {Level::Debug, "debug", "DEBUG", "\x1b[34m"},
    {Level::Trace, "trace", "TRACE", "\x1b[35m"},
};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

const LevelName& name_of(Level level) { return kLevels[static_cast<int>(level) - 1]; }

std::optional<Level> parse_level(std::string_view word) {
  std::string lower = ascii_lower(trim(word));
  if (lower == "off") {
    return Level::Off;
  }
  for (const auto& entry : kLevels) {
    if (lower == entry.lower) {
      return entry.level;
    }
  }
  return std::nullopt;
}

bool target_covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Logger {
  std::mutex mutex;
  Filter filter = Filter::defaults();
  bool colour = true;
  Sink sink;
  Clock clock;
  std::atomic<int> max_level{static_cast<int>(Level::Info)};
};

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace

Filter Filter::defaults() { return Filter{}; }

Filter Filter::disabled() {
  Filter filter;
  filter.fallback_ = Level::Off;
  return filter;
}

Result<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  bool has_fallback = false;
  for (std::string_view item : split(text, ',')) {
    item = trim(item);
    if (item.empty()) {
      continue;
    }
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) {
        return err(fmt::format("invalid level \"{}\"", item));
      }
      filter.fallback_ = *level;
      has_fallback = true;
      continue;
    }
    std::string_view target = trim(item.substr(0, equals));
    auto level = parse_level(item.substr(equals + 1));
    if (target.empty() || !level) {
      return err(fmt::format("invalid filter directive \"{}\"", item));
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  // Naming only some targets means "just these", as with the usual env-filter convention.
  if (!has_fallback && !filter.directives_.empty()) {
    filter.fallback_ = Level::Off;
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& directive : directives_) {
    if (target_covers(directive.target, target)) {
      return directive.level;
    }
  }
  return fallback_;
}

Level Filter::max_level() const {
  Level highest = fallback_;
  for (const auto& directive : directives_) {
    highest = std::max(highest, directive.level);
  }
  return highest;
}

void configure(Filter filter, bool colour) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.max_level.store(static_cast<int>(filter.max_level()), std::memory_order_relaxed);
  state.filter = std::move(filter);
  state.colour = colour;
}

void init_from_env() {
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = no_colour == nullptr || *no_colour == '\0';
  const char* text = std::getenv(kFilterVariable);
  if (text == nullptr) {
    configure(Filter::defaults(), colour);
    return;
  }
  auto parsed = Filter::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "Ignoring `%s`: %s\n", kFilterVariable, parsed.error().c_str());
    configure(Filter::disabled(), colour);
    return;
  }
  configure(std::move(*parsed), colour);
}

void set_sink(Sink sink) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}

void set_clock(Clock clock) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(clock);
}

bool enabled(Level level, std::string_view target) noexcept {
  Logger& state = logger();
  if (static_cast<int>(level) > state.max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  std::lock_guard lock(state.mutex);
  return level != Level::Off && level <= state.filter.level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  auto now = state.clock ? state.clock() : std::chrono::system_clock::now();
  std::string line = format_line(now, level, target, message, state.colour);
  if (state.sink) {
    state.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
  const LevelName& name = name_of(level);
  if (!colour) {
    return fmt::format("{} {} {}: {}\n", stamp, name.padded, target, message);
  }
  return fmt::format("{} {}{}{} {}{}{}: {}\n", stamp, name.colour, name.padded, kReset, kDim, target, kReset, message);
}

}  // namespace qv::log
