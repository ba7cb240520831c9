#include "platform/netstat_table.hpp"

#include "common/utf8.hpp"
#include "platform/program_time_limits.hpp"

namespace qv::platform {

std::optional<std::string> netstat_table(NetstatProtocol protocol, const ProcessRunner& runner) {
  ProcessRequest request{"netstat", {"-a", "-n", "-o", "-p", protocol == NetstatProtocol::Udp ? "UDP" : "TCP"}, {}};
  request.options.no_console_window = true;
  request.options.timeout = kNetstatLimit;
  auto output = runner.run(request);
  if (!output) {
    return std::nullopt;
  }
  return decode_utf8_lossy(output->stdout_bytes);
}

}  // namespace qv::platform
