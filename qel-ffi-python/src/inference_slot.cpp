#include "inference_slot.hpp"

#include "runtime_fields.hpp"

namespace qel::ffi {

PyResult<std::shared_ptr<inference::InferenceEngine>> inference_engine_of(RuntimeFields& fields) {
  try {
    if (!fields.models) {
      fields.models = std::make_shared<inference::ModelEngine>(inference::InferenceConfig::defaults());
    }
    if (!fields.inference) fields.inference = std::make_shared<inference::InferenceEngine>(fields.models);
    return fields.inference;
  } catch (const std::exception& e) {
    return std::unexpected(PyError::runtime_error(std::string("cannot build the inference engine: ") + e.what()));
  }
}

}  // namespace qel::ffi
