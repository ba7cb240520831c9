#pragma once
// One structured logger per program, writing one line per event to standard output:
//   2026-12-21T19:35:41.123456Z  INFO quorvantelis_daemon: message
// The level filter is checked before the message is formatted, so a disabled DEBUG line on the packet
// path costs one atomic load. Neither the filter test nor the formatting takes a lock: the calling thread
// formats the line and queues it for one writer thread, which writes and flushes it. A writer that cannot
// write (a console in selection mode, a full pipe) stalls nobody else: once 1024 lines wait, further lines
// are dropped, and when the writer gets going again it writes "dropped N log lines" after the backlog.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace qv::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr const char* kFilterVariable = "QUORVANTELIS_LOG";

// A comma-separated list of levels and target=level items. A target covers itself and the targets below
// it at "::"; the longest matching target wins; a bare level applies to everything else.
class Filter {
 public:
  static Filter defaults();  // INFO for every target
  static Filter disabled();
  static Result<Filter, std::string> parse(std::string_view text);

  Level level_for(std::string_view target) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level fallback_ = Level::Info;
  std::vector<Directive> directives_;  // longest target first
};

using Sink = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

void configure(Filter filter, bool colour);
// Reads the filter variable and NO_COLOR. A filter that cannot be parsed gives a notice on standard error
// and disables every event, so a typo never floods a player's console.
void init_from_env();
// The sink runs on the writer thread, one line at a time; it must not call flush(). Lines emitted before
// set_sink go to the previous sink.
void set_sink(Sink sink);     // empty: standard output
void set_clock(Clock clock);  // empty: the system clock
// Blocks until every line emitted before the call has reached the sink (tests).
void flush();
// The same for at most two seconds: what the program's exit waits, and what a process that ends itself
// at once (std::_Exit) waits first, so that its last lines are not lost.
void flush_before_exit();

bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message);

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, bool colour);

}  // namespace qv::log

#define QV_LOG_AT(level, target, ...)                                 \
  do {                                                                \
    if (::qv::log::enabled((level), (target))) {                      \
      ::qv::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                 \
  } while (false)

#define QV_ERROR(target, ...) QV_LOG_AT(::qv::log::Level::Error, target, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG_AT(::qv::log::Level::Warn, target, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG_AT(::qv::log::Level::Info, target, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG_AT(::qv::log::Level::Debug, target, __VA_ARGS__)
#define QV_TRACE(target, ...) QV_LOG_AT(::qv::log::Level::Trace, target, __VA_ARGS__)
