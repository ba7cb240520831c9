/*
 * Finds the product icon on disk and loads it in the wanted size. Loading first puts a copy of the
 * embedded icon under the local application-data folder if none is there, then hands the window
 * system a list of paths ending with that copy, so a program without installed icon files can
 * still show one.
 */
#include "desktop/tray_icon.hpp"

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "common/path_exists.hpp"
#include "desktop/web_assets.hpp"
#include "platform/environment.hpp"
#include "platform/program_folder.hpp"

namespace qv::desktop {
namespace fs = std::filesystem;

std::optional<fs::path> local_app_data_folder() {
  const auto value = platform::environment_variable("LOCALAPPDATA");
  if (!value)
    return std::nullopt;
  // Through char8_t the path takes the bytes as UTF-8; a plain std::string would be read in the
  // ANSI code page on Windows.
  return fs::path(std::u8string(value->begin(), value->end()));
}

std::optional<fs::path> icon_copy_path(const std::optional<fs::path>& local_app_data) {
  if (!local_app_data)
    return std::nullopt;
  return *local_app_data / "Quorvantelis" / std::string(kIconFileName);
}

std::vector<fs::path> icon_candidates(const std::optional<fs::path>& program_folder,
                                      const std::optional<fs::path>& local_app_data) {
  const fs::path name{std::string(kIconFileName)};
  // With no known program folder the first three candidates are relative to the current directory.
  const fs::path folder = program_folder.value_or(fs::path("."));
  std::vector<fs::path> candidates{folder / name, folder / ".." / "assets" / name, folder / "assets" / name,
                                   fs::path(u8"C:\\Program Files\\Quorvantelis\\quorvantelis.ico")};
  if (auto copy = icon_copy_path(local_app_data))
    candidates.push_back(std::move(*copy));
  return candidates;
}

void ensure_icon_copy(const fs::path& copy, std::span<const std::uint8_t> icon) {
  if (path_metadata_readable(copy))
    return;
  // Not checked here: if the folder is missing, the stream fails to open and the flush below
  // reports it.
  std::error_code error;
  fs::create_directories(copy.parent_path(), error);
  // Tray and window watchers, or two programs, may write at the same time: each through its own file.
  static std::atomic<unsigned> counter{0};
  fs::path temporary = copy;
  // The random number separates processes, the counter threads of one process: 123 and 0 give
  // quorvantelis.ico.tmp123-0.
  temporary += ".tmp" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
    if (!out.flush()) {
      // Closed before the removal, since Windows refuses to delete a file this stream holds open.
      out.close();
      fs::remove(temporary, error);
      return;
    }
  }
  fs::rename(temporary, copy, error);
  if (error)
    fs::remove(temporary, error);
}

platform::NativeHandle load_tray_icon(const platform::WindowSystem& system, bool small) {
  const auto program_folder = platform::own_program_folder();
  const auto local_app_data = local_app_data_folder();
  if (auto copy = icon_copy_path(local_app_data))
    ensure_icon_copy(*copy, web_assets::icon_file());
  return system.load_icon(icon_candidates(program_folder, local_app_data),
                          small ? platform::IconSize::Small : platform::IconSize::Large);
}

}  // namespace qv::desktop
