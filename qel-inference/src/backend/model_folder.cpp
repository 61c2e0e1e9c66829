#include "backend/model_folder.hpp"

#include <string>
#include <utility>

#include "qel/base/user_file.hpp"

namespace qel::inference::backend {

std::expected<std::shared_ptr<const GgufFile>, InferenceError> open_model_gguf(const std::filesystem::path& folder,
                                                                              LocalDevice device,
                                                                              std::string_view what) {
  if (device == LocalDevice::Metal) return std::unexpected(InferenceError::device("metal feature not enabled"));
  if (device == LocalDevice::Cuda) return std::unexpected(InferenceError::device("cuda feature not enabled"));

  const std::filesystem::path gguf_path = folder / "model.gguf";
  // Never blocks: a FIFO or device in the file's place is refused, not waited on.
  auto file = qel::open_regular_file(gguf_path.string());
  if (!file) {
    return std::unexpected(InferenceError::inference_failed("open " + std::string(what) + ": " +
                                                            file.error().os_text_or_message()));
  }
  auto gguf = GgufFile::from_descriptor(file->fd(), gguf_path.string());
  if (!gguf) return std::unexpected(InferenceError::inference_failed("read gguf: " + gguf.error()));
  return std::make_shared<const GgufFile>(std::move(*gguf));
}

std::expected<Tokenizer, InferenceError> open_model_tokenizer(const std::filesystem::path& folder) {
  auto tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(InferenceError::tokenization("load tokenizer: " + tokenizer.error()));
  return std::move(*tokenizer);
}

}  // namespace qel::inference::backend
