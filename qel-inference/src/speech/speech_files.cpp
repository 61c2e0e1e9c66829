/*
 * Checks the file paths of transcription and synthesis and reports failures as Io errors. A path
 * of the wrong kind gets one shared text in all three functions, while other read faults keep the
 * text of the layer below.
 */
#include "speech/speech_files.hpp"

#include <sys/stat.h>

#include "qel/base/user_file.hpp"
#include "qel/inference/speech/speech_runtime.hpp"

namespace qel::inference::speech_detail {

namespace {

std::string not_regular(const std::filesystem::path& p) { return display_path(p) + ": not a regular file"; }

}  // namespace

std::expected<std::string, InferenceError> read_regular_file(const std::filesystem::path& path) {
  auto bytes = qel::read_regular_file(path.native());
  if (bytes) return std::move(*bytes);
  if (bytes.error().fault == FileFault::not_regular) return std::unexpected(InferenceError::io(not_regular(path)));
  return std::unexpected(InferenceError::io(bytes.error().text));
}

std::expected<void, InferenceError> refuse_special_file(const std::string& path) {
  struct stat st;
  // Any failed stat passes, not just that of a missing path. A link is judged by its target.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  return std::unexpected(InferenceError::io(not_regular(path)));
}

std::expected<void, InferenceError> refuse_unwritable_kind(const std::filesystem::path& path) {
  if (auto ok = check_write_target(path.native()); !ok) return std::unexpected(InferenceError::io(not_regular(path)));
  return {};
}

}  // namespace qel::inference::speech_detail
