// Feeds arbitrary datagrams to the TXT query's answer test and reader: no read past the datagram, and the
// text handed out is valid UTF-8 no longer than the datagram allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/txt_message.hpp"
#include "common/utf8.hpp"

using namespace qv::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto query = *build_txt_query("relays.example.test", 0x1234);
  const std::span<const std::uint8_t> datagram(data, size);
  if (answers_query(datagram, query) && response_code(datagram) > 15)
    std::abort();
  const auto text = read_txt_answer(datagram);
  if (text.has_value() && (!qv::is_valid_utf8(*text) || text->size() > 3 * size))
    std::abort();
  return 0;
}
