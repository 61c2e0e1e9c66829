// The engine's default way of loading the local embedding model: the GGUF
// embedding network of the in-process backend.
#include "qel/inference/backend/embedding_model.hpp"
#include "qel/inference/backend/model_interface.hpp"

namespace qel::inference {

EmbeddingModelLoader default_embedding_model_loader() { return backend::embedding_model_loader(); }

}  // namespace qel::inference
