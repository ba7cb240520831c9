#include "common/log.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/log_targets.hpp"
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

// Lines waiting for the writer; beyond this, lines are dropped and counted.
constexpr std::size_t kQueueCapacity = 1024;
// How long the end of the program waits for the writer to drain the queue.
constexpr auto kExitFlushLimit = std::chrono::seconds(2);

// What emit() reads. A configuration is never changed once published and never freed, so the filter
// test and the formatting read it without any lock.
struct Config {
  Filter filter = Filter::defaults();
  bool colour = true;
  Clock clock;
};

std::chrono::system_clock::time_point now_of(const Config& config) {
  return config.clock ? config.clock() : std::chrono::system_clock::now();
}

// The one thread that writes lines. Callers only queue a finished line under a lock that is never held
// across I/O, so a console that stops reading stalls nobody but this thread.
class Writer {
 public:
  // Queues a finished line; while the queue is full the line is dropped and counted instead.
  void push(std::string line) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kQueueCapacity) {
        ++dropped_;
        return;
      }
      wake = queue_.empty();  // otherwise the writer has yet to take the queue and will find the line
      queue_.push_back(std::move(line));
      ++queued_;
    }
    if (wake) {
      work_.notify_one();
    }
  }

  // Waits until every line queued before the call has been written; at most `limit` when one is given.
  void flush(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    const auto written = [&] { return written_ >= target; };
    if (limit) {
      written_cv_.wait_for(lock, *limit, written);
    } else {
      written_cv_.wait(lock, written);
    }
  }

  void set_sink(Sink sink) {
    flush();
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
  }

  void run(const std::atomic<const Config*>& config) {
    for (;;) {
      std::deque<std::string> batch;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0; });
        batch.swap(queue_);
        dropped = std::exchange(dropped_, 0);
      }
      {
        std::lock_guard lock(sink_mutex_);
        for (const std::string& line : batch) {
          write(line);
        }
        // Every line dropped so far came after the lines of this batch: the queue was full meanwhile.
        if (dropped > 0) {
          const Config& current = *config.load(std::memory_order_acquire);
          write(format_line(now_of(current), Level::Warn, kLogLogTarget, fmt::format("dropped {} log lines", dropped),
                            current.colour));
        }
      }
      {
        std::lock_guard lock(mutex_);
        written_ += batch.size();
      }
      written_cv_.notify_all();
    }
  }

 private:
  void write(const std::string& line) {
    if (sink_) {
      sink_(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_ = 0;   // lines ever queued
  std::uint64_t written_ = 0;  // of those, the lines written
  std::mutex sink_mutex_;      // held by the writer while it writes
  Sink sink_;
};

class Logger {
 public:
  // Never destroyed, so that threads still logging while the program ends find it intact.
  static Logger& instance() {
    static Logger* const logger = new Logger();
    return *logger;
  }

  const Config& config() const { return *config_.load(std::memory_order_acquire); }
  int max_level() const { return max_level_.load(std::memory_order_relaxed); }
  Writer& writer() { return writer_; }

  template <class Change>
  void reconfigure(Change change) {
    std::lock_guard lock(configure_mutex_);
    Config next = config();
    change(next);
    publish(std::move(next));
  }

 private:
  Logger() {
    publish(Config{});
    std::thread([this] { writer_.run(config_); }).detach();
    std::atexit(flush_before_exit);
  }

  // Configurations change rarely (start-up, tests), so keeping every one of them costs little.
  void publish(Config next) {
    max_level_.store(static_cast<int>(next.filter.max_level()), std::memory_order_relaxed);
    configs_.push_back(std::make_unique<const Config>(std::move(next)));
    config_.store(configs_.back().get(), std::memory_order_release);
  }

  std::mutex configure_mutex_;
  std::vector<std::unique_ptr<const Config>> configs_;  // under configure_mutex_
  std::atomic<const Config*> config_{nullptr};
  std::atomic<int> max_level_{static_cast<int>(Level::Info)};
  Writer writer_;
};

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
  Logger::instance().reconfigure([&](Config& config) {
    config.filter = std::move(filter);
    config.colour = colour;
  });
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

void set_sink(Sink sink) { Logger::instance().writer().set_sink(std::move(sink)); }

void set_clock(Clock clock) {
  Logger::instance().reconfigure([&](Config& config) { config.clock = std::move(clock); });
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger& logger = Logger::instance();
  if (static_cast<int>(level) > logger.max_level()) {
    return false;
  }
  return level != Level::Off && level <= logger.config().filter.level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  Logger& logger = Logger::instance();
  const Config& config = logger.config();
  logger.writer().push(format_line(now_of(config), level, target, message, config.colour));
}

void flush() { Logger::instance().writer().flush(); }

void flush_before_exit() { Logger::instance().writer().flush(kExitFlushLimit); }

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
