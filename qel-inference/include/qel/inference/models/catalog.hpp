#pragma once
// The built-in model catalogue: the fixed list of 39 model descriptions every
// registry starts from. Pure data; reads no file, setting or variable.
#include <vector>

#include "qel/inference/models/model_schema.hpp"

namespace qel::inference {

// A fresh list on every call (records share nothing between calls).
std::vector<ModelSchema> builtin_catalog();

}  // namespace qel::inference
