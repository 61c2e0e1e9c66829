/*
 * Lazily creates an engine over fields.models, shares it with callers, and turns standard
 * exceptions into a returned error.
 */
#include "inference_slot.hpp"

#include "model_engine_slot.hpp"
#include "runtime_fields.hpp"

namespace qel::ffi {

PyResult<std::shared_ptr<inference::InferenceEngine>> inference_engine_of(RuntimeFields& fields) {
  try {
    model_engine_slot(fields);
    // If construction throws, the slot stays empty, so a later call tries again.
    if (!fields.inference) fields.inference = std::make_shared<inference::InferenceEngine>(fields.models);
    return fields.inference;
  } catch (const std::exception& e) {
    return std::unexpected(PyError::runtime_error(std::string("cannot build the inference engine: ") + e.what()));
  }
}

}  // namespace qel::ffi
