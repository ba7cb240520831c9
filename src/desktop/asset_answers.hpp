#pragma once

#include <optional>

#include "desktop/http_answer.hpp"
#include "desktop/http_routes.hpp"

namespace qv::desktop {

// The answer of an asset row of the route table (page, stylesheet, manifest, icons); none for the API
// rows and for NotFound.
std::optional<HttpAnswer> asset_answer(Route route);

}  // namespace qv::desktop
