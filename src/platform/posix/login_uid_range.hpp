#pragma once
// The user ids that the system gives to people who log in (UID_MIN..UID_MAX of /etc/login.defs), as
// opposed to root and the service accounts below or above them.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv::platform::posix {

struct LoginUidRange {
  uid_t first = 1000;  // what useradd takes when login.defs sets nothing
  uid_t last = 60000;

  bool contains(uid_t uid) const { return uid >= first && uid <= last; }
  bool operator==(const LoginUidRange&) const = default;
};

// Reads UID_MIN and UID_MAX from the text of login.defs; a key that is missing or not a decimal number
// keeps its default.
LoginUidRange parse_login_uid_range(std::string_view login_defs);

// From the file; the defaults when it cannot be read.
LoginUidRange read_login_uid_range(const std::string& path = "/etc/login.defs");

}  // namespace qv::platform::posix
