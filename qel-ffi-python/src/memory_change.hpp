#pragma once
// Changes of the runtime object's memory engine that are not all or nothing
// by themselves (consolidation, storing skills) run through
// change_restoring: the engine is saved first (a failure there changes
// nothing) and put back when the change fails, so that the failure (out of
// memory, say) reaches the caller and the engine stays as it was. The copy
// costs as much as the memory holds: the calls that need it are rare, a
// consolidation with nothing to change skips it, and adding facts and
// assembling contexts do without it.
#include <utility>

#include "qel/memgine/engine.hpp"

namespace qel::ffi {

template <class F>
decltype(auto) change_restoring(memgine::Memgine& engine, F&& change) {
  memgine::Memgine::Saved saved = engine.save();
  try {
    return std::forward<F>(change)();
  } catch (...) {
    engine.restore(std::move(saved));
    throw;
  }
}

}  // namespace qel::ffi
