// The engine's default way of loading the local embedding model. The GGUF
// embedding backend plugs in here; until it does, loading refuses with a
// clear error and leaves the embedding slot empty.
#include "qel/inference/embedding_model.hpp"

namespace qel::inference {

EmbeddingModelLoader default_embedding_model_loader() {
  return [](const std::filesystem::path& folder,
            LocalDevice device) -> std::expected<std::unique_ptr<EmbeddingModel>, InferenceError> {
    if (device == LocalDevice::Metal) return std::unexpected(InferenceError::device("metal feature not enabled"));
    if (device == LocalDevice::Cuda) return std::unexpected(InferenceError::device("cuda feature not enabled"));
    return std::unexpected(InferenceError::inference_failed(
        "open embedding model: no local embedding backend in this build (" + folder.string() + ")"));
  };
}

}  // namespace qel::inference
