#include "platform/system_error_text.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace qv::platform {

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`. The program never sets a
  // locale, so the text is the C library's English one; decoding keeps that promise if one ever is set.
  return decode_utf8_lossy(strerror_r(code, buffer, sizeof buffer));
}

}  // namespace qv::platform
