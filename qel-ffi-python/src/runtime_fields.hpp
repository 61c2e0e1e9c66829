#pragma once
// What one QelRuntime instance owns, built by the constructor before the
// Python object exists and destroyed, in declaration order, with it.
#include "qel/memgine/engine.hpp"
#include "breakable_mutex.hpp"

namespace qel::ffi {

struct RuntimeFields {
  // The memory engine has no locks of its own: this blocking mutex serializes
  // it. Taken with the interpreter lock held, never across a wait that needs
  // another Python thread.
  BreakableMutex<memgine::Memgine> memgine{"the memory engine's mutex"};
};

}  // namespace qel::ffi
