#include "platform/probe_programs.hpp"

#include "platform/program_time_limits.hpp"

namespace qv::platform {

std::optional<ProcessRequest> ping_request(const std::string& host, const std::optional<ProbeSource>& source) {
  ProcessRequest request{"ping", {"-n", "-c", "1", "-W", "1"}, {}};
  request.options.no_console_window = true;
  request.options.timeout = kPingLimit;
  if (source) {
    if (source->interface_name.empty()) {
      return std::nullopt;
    }
    request.args.insert(request.args.end(), {"-I", source->interface_name});
  }
  request.args.push_back(host);
  return request;
}

bool ping_writes_sub_millisecond_figures() { return true; }

std::optional<ProcessRequest> tracert_request(const std::string&) { return std::nullopt; }

std::optional<ProcessRequest> route_print_request() { return std::nullopt; }

}  // namespace qv::platform
