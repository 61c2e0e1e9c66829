#include "qel/memgine/engine.hpp"

namespace qel::memgine {

// Full-mode contexts are meant to be ranked after the queued nodes have their
// vectors. Embedding needs the attached model and the shared runtime; until
// the embedding pass runs here, the queue is left untouched for the next
// consolidation to work off.
void Memgine::flush_embeddings_for_context() {}

}  // namespace qel::memgine
