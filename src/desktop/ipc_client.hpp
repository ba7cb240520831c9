#pragma once
// The desktop program's only channel to the daemon: one request per fresh pipe connection, one JSON line
// out and one back, under a time-out. The reply is handed over as parsed; the client reads nothing in it
// and logs nothing.

#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/local_pipe_client.hpp"
#include "platform/local_pipe_name.hpp"

namespace qv::desktop {

// The reply, or the error text a caller shows or logs.
using IpcResult = Result<nlohmann::json, std::string>;

using PipeOpener = std::function<platform::PipeOpenResult(const asio::any_io_executor&, const std::string& name)>;

// Read-only once built, so any number of tasks may send through one client at once.
class IpcClient {
 public:
  explicit IpcClient(std::string pipe_name = std::string(platform::kDaemonPipeName));
  // Tests replace how the pipe is opened (a pipe that stays busy).
  IpcClient(std::string pipe_name, PipeOpener opener);

  const std::string& pipe_name() const { return pipe_name_; }
  const PipeOpener& opener() const { return opener_; }

 private:
  std::string pipe_name_;
  PipeOpener opener_;
};

// The exchange with the time-out every caller uses: 6000 ms for "SAMPLE_PORTS", 1500 ms otherwise, over
// the whole exchange (opens, busy waits, write and read). At the deadline the pipe is closed, so the
// daemon sees the exchange abandoned; a caller that is aborted closes it too.
asio::awaitable<IpcResult> ipc_request_with_timeout(std::shared_ptr<const IpcClient> client, nlohmann::json request);

// One exchange without a time-out of its own.
asio::awaitable<IpcResult> send_ipc_request(const IpcClient& client, const nlohmann::json& request);

// The reply line (its line feed and a carriage return before it already removed) as the caller gets it:
// the parsed value, "No response from daemon" for text that is not UTF-8, or the JSON reader's message.
IpcResult parse_reply_line(std::string_view line);

// Whether the daemon's pipe exists; blocks the calling thread for at most 20 ms.
bool daemon_pipe_present(const IpcClient& client);

}  // namespace qv::desktop
