// Feeds arbitrary bytes to the local server's head reader, origin and size checks, route table and query
// parameters, as a browser or any local program may send them. The first two bytes pick the listener port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "desktop/http_request.hpp"
#include "desktop/http_routes.hpp"
#include "desktop/http_server.hpp"

using namespace qv::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  const HeadScan scan = scan_head(bytes, kMaxHeadBytes);
  if (scan.state == HeadState::Complete && (scan.length > bytes.size() || scan.length > kMaxHeadBytes))
    std::abort();
  const std::string_view head = scan.state == HeadState::Complete ? bytes.substr(0, scan.length) : bytes;
  (void)refuse_head(head, port);
  (void)match_route(qv::decode_utf8_lossy(head));
  for (const auto& value : {find_id_param(head), query_param(head, "enabled")}) {
    if (value && !qv::is_valid_utf8(*value))
      std::abort();
  }
  (void)query_disables(head);
  return 0;
}
