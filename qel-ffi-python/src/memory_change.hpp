#pragma once
// A consolidation pass that waits (an engine with a model or a conversation
// to compact) is not all or nothing by itself: it runs through
// change_restoring, which saves the engine first (a failure there changes
// nothing) and puts it back when the pass fails, so that the failure (out of
// memory, say) reaches the caller and the engine stays as it was. The copy
// costs as much as the memory holds; every other change of the engine (facts,
// skills, a pass that never waits) is all or nothing without it.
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
