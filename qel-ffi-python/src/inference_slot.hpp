#pragma once
// The runtime object's inference engine, built by the first method that needs
// it (with the interpreter lock held, so at most once per object) on the
// object's model engine.
#include <memory>

#include "py_error.hpp"
#include "qel/inference/engine/inference_engine.hpp"

namespace qel::ffi {

struct RuntimeFields;

// Fills the slot when it is empty; RuntimeError when the engine cannot be built.
PyResult<std::shared_ptr<inference::InferenceEngine>> inference_engine_of(RuntimeFields& fields);

}  // namespace qel::ffi
