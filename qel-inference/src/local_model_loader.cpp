// The engine's default way of loading a local generation model. The GGUF
// backend plugs in here; until it does, loading refuses with a clear error and
// leaves the local slot empty.
#include "qel/inference/local_text_model.hpp"

namespace qel::inference {

LocalModelLoader default_local_model_loader() {
  return [](const std::filesystem::path& folder,
            LocalDevice device) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
    if (device == LocalDevice::Metal) return std::unexpected(InferenceError::device("metal feature not enabled"));
    if (device == LocalDevice::Cuda) return std::unexpected(InferenceError::device("cuda feature not enabled"));
    return std::unexpected(
        InferenceError::inference_failed("open model: no local model backend in this build (" + folder.string() + ")"));
  };
}

}  // namespace qel::inference
