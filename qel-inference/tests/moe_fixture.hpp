#pragma once
// The tiny mixture-of-experts model files of the backend tests, written on
// demand by moe_models.py (run with the project's .venv Python) into the
// temporary folder of qwen3_fixture.hpp. Each file is written once per process.
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "qwen3_fixture.hpp"

namespace qel::testing {

inline std::filesystem::path moe_models_dir(std::initializer_list<std::string> names) {
  static std::mutex mu;
  static std::set<std::string> made;
  std::lock_guard lock(mu);
  const auto out = qwen3_models_root() / "moe";
  std::string missing;
  for (const auto& n : names) {
    if (made.insert(n).second) missing += " '" + n + "'";
  }
  if (!missing.empty()) {
    const char* root = std::getenv("QEL_SOURCE_DIR");
    const std::filesystem::path src = root != nullptr ? root : ".";
    const std::string cmd = "'" + (src / ".venv/bin/python").string() + "' '" +
                            (src / "qel-inference/tests/moe_models.py").string() + "' '" + out.string() + "'" +
                            missing;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("moe_models.py failed: " + cmd);
  }
  return out;
}

}  // namespace qel::testing
