// The engine's default way of loading a local generation model: the in-process
// GGUF backend (local_model.hpp).
#include "qel/inference/backend/local_model.hpp"
#include "qel/inference/backend/model_interface.hpp"

namespace qel::inference {

LocalModelLoader default_local_model_loader() { return backend::local_model_loader(); }

}  // namespace qel::inference
