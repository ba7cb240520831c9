/*
 * Pairs each asset route with its content from web_assets and the matching content type; a route
 * that is not an asset gets an empty result, which leaves the answer to the caller.
 */
#include "desktop/asset_answers.hpp"

#include "desktop/web_assets.hpp"

namespace qv::desktop {

std::optional<HttpAnswer> asset_answer(Route route) {
  using namespace web_assets;
  switch (route) {
    case Route::Page:
    case Route::PageByName: return text_answer("text/html; charset=utf-8", as_text(page()));
    case Route::Stylesheet: return text_answer("text/css; charset=utf-8", as_text(stylesheet()));
    case Route::Manifest: return text_answer("application/manifest+json; charset=utf-8", as_text(manifest()));
    case Route::FaviconIco: return icon_answer("image/x-icon", icon_file());
    // Both PNG routes share one image.
    case Route::FaviconPng:
    case Route::AssetPng: return icon_answer("image/png", png_icon());
    default: return std::nullopt;
  }
}

}  // namespace qv::desktop
