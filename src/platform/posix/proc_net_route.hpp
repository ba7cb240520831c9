#pragma once
// Reading the kernel's IPv4 route table as /proc/net/route prints it.

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::posix {

// The device of the usable default route (destination and mask 0, flag RTF_UP) with the lowest metric,
// leaving out `excluded`; none when there is none.
std::optional<std::string> default_route_device(std::string_view proc_net_route, std::string_view excluded);

}  // namespace qv::platform::posix
