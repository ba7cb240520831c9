/*
 * Gives the refusals of the socket's folder an error category, so that they travel as
 * std::error_code like system errors, and defines the moves and destruction of a connected pipe,
 * which carry its stream and slot handle together.
 */
#include "platform/local_pipe_server.hpp"

namespace qv::platform {
namespace {

class PipeFolderCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "local pipe folder"; }
  std::string message(int value) const override {
    switch (static_cast<PipeFolderError>(value)) {
      case PipeFolderError::NotADirectory: return "the socket's folder is not a directory";
      case PipeFolderError::OtherOwner: return "the socket's folder belongs to another user";
      case PipeFolderError::WritableByOthers: return "the socket's folder is writable by other users";
    }
    // Reached by a value outside the enum, such as 0, which the cast above lets through.
    return "the socket's folder cannot be used";
  }
};

}  // namespace

// A connection's slot is the backend's own type; only its shared handle is moved here.
ConnectedPipe::ConnectedPipe(PipeStream stream, std::shared_ptr<Slot> slot)
    : stream_(std::move(stream)), slot_(std::move(slot)) {}
ConnectedPipe::ConnectedPipe(ConnectedPipe&&) noexcept = default;
ConnectedPipe& ConnectedPipe::operator=(ConnectedPipe&&) noexcept = default;
ConnectedPipe::~ConnectedPipe() = default;

const std::error_category& pipe_folder_category() noexcept {
  // Error categories compare by address, so every code must refer to this one object.
  static const PipeFolderCategory category;
  return category;
}

}  // namespace qv::platform
