#include "model_engine_slot.hpp"

#include <mutex>

#include "py_ref.hpp"
#include "runtime_fields.hpp"

namespace qel::ffi {

std::shared_ptr<inference::ModelEngine> model_engine_slot(RuntimeFields& fields) {
  if (fields.models) return fields.models;
  std::shared_ptr<inference::ModelEngine> built;
  {
    GilRelease released;
    {
      std::lock_guard guard(fields.models_build_mutex);
      if (!fields.models_built) {
        fields.models_built = std::make_shared<inference::ModelEngine>(inference::InferenceConfig::defaults());
      }
      built = fields.models_built;
    }
    released.restore();
  }
  // Another thread may have set the slot meanwhile: with the same engine.
  if (!fields.models) fields.models = std::move(built);
  return fields.models;
}

}  // namespace qel::ffi
