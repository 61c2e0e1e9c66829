#pragma once
// The tiny mixture-of-experts model files of the backend tests, written on
// demand by moe_models.py (run with the project's .venv Python) into the
// temporary folder of qwen3_fixture.hpp. Each file is written once per process.
#include <filesystem>
#include <initializer_list>
#include <string>

#include "qwen3_fixture.hpp"

namespace qel::testing {

inline std::filesystem::path moe_models_dir(std::initializer_list<std::string> names) {
  return models_from_script("moe_models.py", qwen3_models_root() / "moe", names);
}

}  // namespace qel::testing
