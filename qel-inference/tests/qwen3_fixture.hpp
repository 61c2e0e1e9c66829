#pragma once
// The tiny Qwen3 model files of the backend tests, written on demand by
// qwen3_models.py (run with the project's .venv Python, which has the `gguf`
// package and numpy) into a temporary folder of the test process, removed when
// the process ends. Each file is written once per process.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

// Runs one of the model-writing scripts of this folder for those of the named
// models it has not written yet in this process (in one run); returns `out`.
inline std::filesystem::path models_from_script(const std::string& script, const std::filesystem::path& out,
                                                std::initializer_list<std::string> names) {
  static std::mutex mu;
  static std::set<std::string> made;  // script + '/' + model name
  std::lock_guard lock(mu);
  std::string missing;
  for (const auto& n : names) {
    if (made.insert(script + '/' + n).second) missing += " '" + n + "'";
  }
  if (!missing.empty()) {
    const char* root = std::getenv("QEL_SOURCE_DIR");
    const std::filesystem::path src = root != nullptr ? root : ".";
    const std::string cmd = "'" + (src / ".venv/bin/python").string() + "' '" +
                            (src / "qel-inference/tests" / script).string() + "' '" + out.string() + "'" + missing;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + " failed: " + cmd);
  }
  return out;
}

// Writes the named models (and the prompt and tokenizer) not yet written, in
// one run of the script; returns the folder.
inline std::filesystem::path qwen3_models_dir(std::initializer_list<std::string> names) {
  return models_from_script("qwen3_models.py", qwen3_models_root(), names);
}

inline std::filesystem::path qwen3_models_dir(const std::string& name = "f32") { return qwen3_models_dir({name}); }

// A file of raw little-endian values written by the scripts (logits, ids).
template <class T>
std::vector<T> read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// max |a − b| relative to max |b|.
inline double rel_error(const std::vector<float>& a, const float* b, std::size_t n) {
  double err = 0, mag = 0;
  for (std::size_t i = 0; i < n; ++i) {
    err = std::max(err, std::fabs(double(a[i]) - b[i]));
    mag = std::max(mag, std::fabs(double(b[i])));
  }
  return err / mag;
}

}  // namespace qel::testing
