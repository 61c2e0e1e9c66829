#pragma once
// The runtime object's model engine, built by the first method that needs it.
#include <memory>

#include "qel/inference/engine/model_engine.hpp"

namespace qel::ffi {

struct RuntimeFields;

// The engine of `fields`, built when this is the first use. Needs the
// interpreter lock; the build itself (which reads the user's files) runs
// without it, and two threads asking at once get the same engine. Throws
// what the engine's constructor throws.
std::shared_ptr<inference::ModelEngine> model_engine_slot(RuntimeFields& fields);

}  // namespace qel::ffi
