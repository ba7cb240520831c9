#pragma once
// The interface's files, compiled into the program from src/desktop/web (cmake/QvEmbedAssets.cmake):
// the page with its script, its utility stylesheet, the manifest, the icon file and the 256-pixel PNG icon.

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::desktop::web_assets {

std::span<const std::uint8_t> page();
std::span<const std::uint8_t> stylesheet();
std::span<const std::uint8_t> manifest();
std::span<const std::uint8_t> icon_file();
std::span<const std::uint8_t> png_icon();

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qv::desktop::web_assets
