#include "platform/library_search.hpp"

#include <windows.h>

namespace qv::platform {

void restrict_library_search() { ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); }

}  // namespace qv::platform
