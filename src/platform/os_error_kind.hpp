#pragma once

#include <string_view>
#include <system_error>

namespace qv::platform {

// A short name for the kind of an operating-system error ("PermissionDenied", "AddrInUse", ...), for
// start-up errors that must say what went wrong beyond the system's text; "Other" for the rest.
std::string_view os_error_kind(const std::error_code& error);

}  // namespace qv::platform
