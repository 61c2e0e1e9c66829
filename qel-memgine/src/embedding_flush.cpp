#include "qel/base/rt.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {

// Full-mode contexts are ranked after the queued nodes have their vectors.
// Only code already inside the shared runtime waits for the batch here; it
// blocks its thread while the batch runs on the runtime (a worker that blocks
// hands its tasks on to a stand-in for the wait, so this works with a single
// worker too). The engine is ours for the whole build. Outside the runtime
// nothing is flushed: the queue waits for the next consolidation.
void Memgine::flush_embeddings_for_context() {
  if (embed_queue.empty() || !inference_ || !rt::in_runtime_thread()) return;
  // A failed batch is handled inside embed_pending (its nodes go back in the
  // queue); a runtime that cannot take the task leaves the queue as it is.
  (void)rt::block_in_place(embed_pending());
}

}  // namespace qel::memgine
