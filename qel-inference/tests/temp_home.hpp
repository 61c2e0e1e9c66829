#pragma once
// A private HOME (and HF_HOME) for one test: the real ~/.qel and hub cache are
// never touched. Restores the environment on destruction.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qel/base/random.hpp"

namespace qel::inference::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome()
      : root_(std::filesystem::temp_directory_path() /
              ("qel-h8-" + std::to_string(getpid()) + "-" + std::to_string(thread_rng().next_u64()))),
        home_("HOME", root_.string()),
        hf_("HF_HOME", (root_ / "hf").string()),
        priors_("QEL_BENCHMARK_PRIORS_PATH", std::nullopt),
        speech_("QEL_SPEECH_RUNTIME_DIR", std::nullopt) {
    std::filesystem::create_directories(root_ / ".qel" / "models");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path qel() const { return root_ / ".qel"; }
  std::filesystem::path models() const { return root_ / ".qel" / "models"; }

 private:
  std::filesystem::path root_;
  ScopedEnv home_, hf_, priors_, speech_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qel::inference::testing
