#pragma once
// The product icon as a window-system icon, for the tray and the interface window.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/window_system.hpp"

namespace qv::desktop {

inline constexpr std::string_view kIconFileName = "quorvantelis.ico";

// Where the icon is looked for, in order: beside the program, in ..\assets and assets below it, the
// installation folder, then the copy in the user's local application-data folder.
std::vector<std::filesystem::path> icon_candidates(const std::optional<std::filesystem::path>& program_folder,
                                                   const std::optional<std::filesystem::path>& local_app_data);

// Writes `icon` to `copy` when no file is there (an existing one is never rewritten), through a
// temporary name and a rename, so that a reader never finds half a file. Failures are ignored.
void ensure_icon_copy(const std::filesystem::path& copy, std::span<const std::uint8_t> icon);

// The icon copy's path: LOCALAPPDATA\Quorvantelis\quorvantelis.ico; none without LOCALAPPDATA.
std::optional<std::filesystem::path> icon_copy_path(const std::optional<std::filesystem::path>& local_app_data);

// LOCALAPPDATA as a folder, when it is set and valid Unicode.
std::optional<std::filesystem::path> local_app_data_folder();

platform::NativeHandle load_tray_icon(const platform::WindowSystem& system, bool small);

}  // namespace qv::desktop
