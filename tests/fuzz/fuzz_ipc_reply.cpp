// A daemon reply line of any bytes: a JSON value, "No response from daemon" for text that is not UTF-8,
// or the JSON reader's message; never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/ipc_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto reply = qv::desktop::parse_reply_line(line);
  if (!reply && reply.error().empty())
    std::abort();
  if (!qv::is_valid_utf8(line) && (reply || reply.error() != "No response from daemon"))
    std::abort();
  if (reply)
    (void)reply->dump();
  return 0;
}
