/*
 * Builds the text of a failed pipe open through os_error_text.
 */
#include "platform/local_pipe_client.hpp"

#include "platform/os_error.hpp"

namespace qv::platform {

std::string PipeOpenError::message() const { return os_error_text(system_text, os_code); }

}  // namespace qv::platform
