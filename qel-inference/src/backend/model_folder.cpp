#include "backend/model_folder.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "qel/base/user_file.hpp"

namespace qel::inference::backend {

std::expected<ModelFolderFiles, InferenceError> open_model_folder(const std::filesystem::path& folder,
                                                                  LocalDevice device, std::string_view what) {
  if (device == LocalDevice::Metal) return std::unexpected(InferenceError::device("metal feature not enabled"));
  if (device == LocalDevice::Cuda) return std::unexpected(InferenceError::device("cuda feature not enabled"));

  const std::filesystem::path gguf_path = folder / "model.gguf";
  // Never blocks: a FIFO or device in the file's place is refused, not waited on.
  auto file = qel::open_regular_file(gguf_path.string());
  if (!file) {
    // A missing file is told in the system's words alone; whatever stands in
    // its place (a folder, a file it may not read) is named with its path.
    const FileError& e = file.error();
    const bool missing = e.fault == FileFault::os && e.errnum == ENOENT;
    return std::unexpected(
        InferenceError::inference_failed("open " + std::string(what) + ": " + (missing ? e.text : e.message())));
  }
  auto tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(InferenceError::tokenization("load tokenizer: " + tokenizer.error()));
  auto gguf = GgufFile::from_descriptor(file->fd(), gguf_path.string());
  if (!gguf) return std::unexpected(InferenceError::inference_failed("read gguf: " + gguf.error()));

  if (const GgufTensorInfo* embd = gguf->find_tensor("token_embd.weight"); embd != nullptr && embd->dims.size() == 2) {
    // Rows beyond the tokenizer's ids (a table padded to a round size) are fine.
    const std::uint64_t rows = embd->dims[1];
    if (tokenizer->id_bound() > rows) {
      return std::unexpected(InferenceError::tokenization(fmt::format(
          "load tokenizer: the tokenizer needs a vocabulary of {} tokens, the model has {}", tokenizer->id_bound(), rows)));
    }
  }
  return ModelFolderFiles{std::make_shared<const GgufFile>(std::move(*gguf)), std::move(*tokenizer)};
}

}  // namespace qel::inference::backend
