// Feeds arbitrary relay records to the nodes= and key= readers and the endpoint parser: endpoint texts are
// never empty and carry no surrounding quotes; a key the strict reading accepts reads the same leniently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/relay_endpoint.hpp"
#include "client/relay_record.hpp"

using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  if (const auto parts = relay_node_parts(record)) {
    for (const auto& part : *parts) {
      if (part.empty() || part.front() == '"' || part.back() == '"')
        std::abort();
      (void)parse_ip_endpoint(part);
    }
  }
  if (const auto strict = decode_key_pairs(record, KeyPairs::Strict)) {
    if (decode_key_pairs(record, KeyPairs::Lenient) != strict)
      std::abort();
  }
  (void)relay_key_from_record(record);
  return 0;
}
