#pragma once
// Captured program output from tests/fixtures/desktop, decoded as the product decodes it (UTF-8 with
// invalid bytes replaced, so the console's OEM letters read as U+FFFD).

#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "testing/temp_folder.hpp"

namespace qv::desktop::test {

inline std::string fixture_text(std::string_view name) {
  return decode_utf8_lossy(testing::read_file(std::string(QV_TEST_FIXTURES) + "/desktop/" + std::string(name)));
}

}  // namespace qv::desktop::test
