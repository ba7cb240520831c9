#pragma once
// Captured outputs of outside programs under tests/fixtures.

#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

inline std::string read_fixture(const std::string& relative_path) {
  std::ifstream file(std::string(QV_TEST_FIXTURES) + "/" + relative_path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace qv::test
