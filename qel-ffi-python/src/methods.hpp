#pragma once
// Implementations of the methods of QelRuntime (arguments read inside; `self`
// is checked with extract_runtime_ref first).
#include "py_error.hpp"

namespace qel::ffi::methods {

}  // namespace qel::ffi::methods
