#pragma once
// The two files of a local model's folder, opened alike for the generation
// model (local_model.cpp) and the embedding model (embedding_model.cpp):
// "model.gguf", read whole into memory, and "tokenizer.json". Either file is
// refused unless it is a regular file (a FIFO in its place would block the
// read for ever).
//
// Order, so that a fault is reported as soon as it can be seen: the device;
// model.gguf opened (not yet read); tokenizer.json read whole (small beside
// the weights); model.gguf read; then the tokenizer's ids checked against the
// rows of the model's embedding table. A tokenizer that can give an id the
// model has no row for is refused here, not left to fail every call. The
// network itself is built by the caller from the GGUF file.
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/backend/tokenizer.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference::backend {

struct ModelFolderFiles {
  std::shared_ptr<const GgufFile> gguf;
  Tokenizer tokenizer;
};

// Errors: Device "metal feature not enabled" / "cuda feature not enabled"
// (before the folder is touched); InferenceFailed "open {what}: {os text}";
// Tokenization "load tokenizer: {}"; InferenceFailed "read gguf: {}";
// Tokenization "load tokenizer: the tokenizer needs a vocabulary of {} tokens,
// the model has {}". A file without a two-dimensional "token_embd.weight" is
// left to the network's builder, which names what is missing.
std::expected<ModelFolderFiles, InferenceError> open_model_folder(const std::filesystem::path& folder,
                                                                  LocalDevice device, std::string_view what);

}  // namespace qel::inference::backend
