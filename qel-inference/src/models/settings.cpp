/*
 * Reads speech settings from the environment, and derives the speech runtime folder from them or
 * from the home folder.
 */
#include "qel/inference/models/settings.hpp"

#include <cstdlib>
#include <string_view>

#include "qel/base/text.hpp"

namespace qel::inference {

std::optional<std::string> speech_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  // Blank counts as unset, but a value that passes is returned untrimmed.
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
