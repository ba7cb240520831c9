/*
 * Replaces a file so that its name leads to either the whole old content or the whole new one. The
 * bytes go to `temp`, are forced to disk, and only then take over `target` through a rename. Both
 * paths must be on one file system, since rename cannot cross between two.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace qv::platform {
namespace {

Err<std::string> last_error() { return err(os_error_text(std::error_code(errno, std::generic_category()))); }

using Fd = posix::UniqueFd;

}  // namespace

Result<void, std::string> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                                               std::string_view bytes) {
  {
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0)
      return last_error();
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return last_error();
      // write may take only part of the bytes, so the next round continues after them.
      written += static_cast<std::size_t>(n);
    }
    // Must come before the rename: otherwise a crash could leave the new name on data that never
    // reached the disk.
    if (::fsync(file.get()) != 0)
      return last_error();
  }
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return last_error();
  // The rename lives in the folder; without this a crash could bring the old name back.
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

}  // namespace qv::platform
