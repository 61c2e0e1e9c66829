#include "qel/inference/models/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "qel/base/text.hpp"

namespace qel::inference {

std::optional<std::uint64_t> positive_env_number(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(raw, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || raw[0] == '-') return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> speech_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!text::is_valid_utf8(s) || text::trim(s).empty()) return std::nullopt;
  return std::string(s);
}

std::filesystem::path speech_runtime_dir() {
  if (auto dir = speech_setting("QEL_SPEECH_RUNTIME_DIR")) return std::filesystem::path(*dir);
  const char* home = std::getenv("HOME");
  std::filesystem::path base =
      (home != nullptr && text::is_valid_utf8(home)) ? std::filesystem::path(home) : std::filesystem::path(".");
  return base / ".qel" / "speech-runtime";
}

}  // namespace qel::inference
