// Request lines come from any local user: cutting a byte stream into lines and reading each as a request
// must survive any input, and every reply must be one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/ipc_request.hpp"
#include "daemon/ipc_response.hpp"
#include "daemon/request_line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::daemon;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RequestLineReader reader;
  for (;;) {
    auto outcome = reader.feed(input);
    if (outcome == RequestLineReader::Outcome::NeedMore) {
      outcome = reader.finish();
      if (outcome == RequestLineReader::Outcome::NeedMore) {
        break;
      }
    }
    if (outcome == RequestLineReader::Outcome::Line) {
      if (reader.line().size() > kMaxRequestLine || reader.line().find('\n') != std::string_view::npos) {
        std::abort();
      }
      auto request = IpcRequest::deserialize(reader.line());
      if (!request) {
        const IpcResponse reply{kStatusError, false, false, false, "Invalid command: " + request.error().description,
                                std::nullopt};
        try {
          if (reply.serialize().find('\n') != std::string::npos) {
            std::abort();
          }
        } catch (const nlohmann::json::exception&) {
          // Not UTF-8: the session closes such a connection before it reads the line.
        }
      }
    }
  }
  return 0;
}
