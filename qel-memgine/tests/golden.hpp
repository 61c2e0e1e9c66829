#pragma once
// Golden texts of the memory engine tests, kept in tests/golden/.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qel::memgine::testing {

inline std::string golden(const std::string& name) {
  // CTest gives the source root; __FILE__ may be relative to the build folder
  // (compiler caches rewrite it), so it cannot locate the folder reliably.
  const char* root = std::getenv("QEL_SOURCE_DIR");
  const auto path = std::filesystem::path(root ? root : ".") / "qel-memgine" / "tests" / "golden" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing golden file " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qel::memgine::testing
