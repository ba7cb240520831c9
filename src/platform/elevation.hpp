#pragma once

namespace qv::platform {

// Whether this process runs with administrator rights: the token's elevation flag on Windows, the
// effective user root elsewhere. Any failure to find out counts as not elevated.
bool process_is_elevated();

}  // namespace qv::platform
