#include "platform/adapter_dns_settings.hpp"

namespace qv::platform {

bool adapter_dns_settings_available() { return false; }

}  // namespace qv::platform
