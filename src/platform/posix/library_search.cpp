#include "platform/library_search.hpp"

namespace qv::platform {

void restrict_library_search() {}

}  // namespace qv::platform
