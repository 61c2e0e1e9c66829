// The engine's default way of loading a local generation model: the in-process
// GGUF backend (backend/local_model.hpp).
#include "qel/inference/backend/local_model.hpp"
#include "qel/inference/local_text_model.hpp"

namespace qel::inference {

LocalModelLoader default_local_model_loader() { return backend::local_model_loader(); }

}  // namespace qel::inference
