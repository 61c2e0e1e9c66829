#pragma once
// The tiny Qwen3 model files of the backend tests, written on demand by
// qwen3_models.py (run with the project's .venv Python, which has the `gguf`
// package and numpy) into a temporary folder of the test process, removed when
// the process ends. Each file is written once per process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace qel::testing {

inline std::filesystem::path qwen3_models_root() {
  static const struct Dir {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("qel-qwen3-models-" + std::to_string(::getpid()));
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } dir;
  return dir.p;
}

// Writes the named models (and the prompt and tokenizer) not yet written, in
// one run of the script; returns the folder.
inline std::filesystem::path qwen3_models_dir(std::initializer_list<std::string> names) {
  static std::mutex mu;
  static std::set<std::string> made;
  std::lock_guard lock(mu);
  const auto out = qwen3_models_root();
  std::string missing;
  for (const auto& n : names) {
    if (made.insert(n).second) missing += " '" + n + "'";
  }
  if (!missing.empty()) {
    const char* root = std::getenv("QEL_SOURCE_DIR");
    const std::filesystem::path src = root != nullptr ? root : ".";
    const std::string cmd = "'" + (src / ".venv/bin/python").string() + "' '" +
                            (src / "qel-inference/tests/qwen3_models.py").string() + "' '" + out.string() + "'" +
                            missing;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("qwen3_models.py failed: " + cmd);
  }
  return out;
}

inline std::filesystem::path qwen3_models_dir(const std::string& name = "f32") { return qwen3_models_dir({name}); }

}  // namespace qel::testing
