#pragma once
// A fake quorvantelis-daemon for the desktop's tests: a real Unix-domain socket server speaking the
// daemon's framing (one JSON request line in, one reply line out, any number per connection). It records
// every request line and answers each command from a script: a reply, status "error", closing without a
// reply, invalid UTF-8, a late reply; by default STATUS carries "multipath_stats" from the Nth poll on and
// SAMPLE_PORTS answers with a set message. Linux only (the Windows tests use a named-pipe server).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace qv::tools {

struct FakeDaemonAnswer {
  std::optional<std::string> bytes;  // written as they are; nothing: the connection is closed unanswered
  std::chrono::milliseconds delay{0};
  bool close_after = false;  // the connection is closed once the bytes are written

  // {"status":"ok",...} with the daemon's flags, then `extra`'s keys.
  static FakeDaemonAnswer ok(const nlohmann::json& extra = nlohmann::json::object());
  static FakeDaemonAnswer error(std::string message);
  static FakeDaemonAnswer close();
  static FakeDaemonAnswer raw(std::string bytes);
  FakeDaemonAnswer after(std::chrono::milliseconds wait) &&;
  FakeDaemonAnswer then_close() &&;
};

class FakeDaemon {
 public:
  using Script = std::function<std::optional<FakeDaemonAnswer>(const nlohmann::json& request)>;

  FakeDaemon(asio::any_io_executor executor, std::filesystem::path socket_path);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::filesystem::path& socket_path() const;

  // Answers before the defaults; returning nothing falls back to them.
  void set_script(Script script);
  // STATUS holds "multipath_stats" from the `n`th STATUS on (1: at once; 0: never).
  void set_stats_after(std::size_t n);
  // The "message" of the SAMPLE_PORTS reply (none: no "message").
  void set_sample_message(std::optional<std::string> message);

  // The daemon goes away (socket closed and removed) and comes back.
  void stop();
  void start();

  std::vector<std::string> request_lines() const;
  std::vector<std::string> commands() const;  // the "cmd" of each request, in order
  std::size_t count(std::string_view cmd) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::tools
