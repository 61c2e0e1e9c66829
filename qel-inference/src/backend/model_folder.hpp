#pragma once
// The two files of a local model's folder, opened alike for the generation
// model (local_model.cpp) and the embedding model (embedding_model.cpp):
// "model.gguf", read whole into memory, and "tokenizer.json". Either file is
// refused unless it is a regular file (a FIFO in its place would block the
// read for ever).
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/model_interface.hpp"
#include "qel/inference/backend/tokenizer.hpp"
#include "qel/inference/request/error.hpp"

namespace qel::inference::backend {

// Refuses the devices this build lacks (Device "metal feature not enabled",
// "cuda feature not enabled") before the folder is touched, then reads
// folder/model.gguf. Errors (InferenceFailed): "open {what}: {os text}",
// "read gguf: {}".
std::expected<std::shared_ptr<const GgufFile>, InferenceError> open_model_gguf(const std::filesystem::path& folder,
                                                                              LocalDevice device,
                                                                              std::string_view what);

// folder/tokenizer.json; Tokenization "load tokenizer: {}" on failure.
std::expected<Tokenizer, InferenceError> open_model_tokenizer(const std::filesystem::path& folder);

}  // namespace qel::inference::backend
