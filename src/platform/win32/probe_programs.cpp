#include "platform/probe_programs.hpp"

#include "platform/program_time_limits.hpp"

namespace qv::platform {

std::optional<ProcessRequest> ping_request(const std::string& host, const std::optional<ProbeSource>& source) {
  ProcessRequest request{"ping", {"-n", "1", "-w", "1000"}, {}};
  request.options.no_console_window = true;
  request.options.timeout = kPingLimit;
  if (source) {
    if (!source->address) {
      return std::nullopt;
    }
    request.args.insert(request.args.end(), {"-S", source->address->to_string()});
  }
  request.args.push_back(host);
  return request;
}

bool ping_writes_sub_millisecond_figures() { return false; }

std::optional<ProcessRequest> tracert_request(const std::string& address) {
  ProcessRequest request{"tracert", {"-d", "-h", "8", "-w", "250", address}, {}};
  request.options.no_console_window = true;
  request.options.timeout = kTracertLimit;
  return request;
}

std::optional<ProcessRequest> route_print_request() {
  ProcessRequest request{"route", {"print", "0.0.0.0"}, {}};
  request.options.no_console_window = true;
  request.options.timeout = kRouteCommandLimit;
  return request;
}

}  // namespace qv::platform
