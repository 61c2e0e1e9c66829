#pragma once
// The embedding queue: nodes wait in Memgine::embed_queue until
// Memgine::embed_pending (engine.hpp) sends their texts, in one batch, to the
// attached model and stores one vector per node in Memgine::embeddings.
//
// A failed batch puts its nodes back in the queue and emits the warning
// "embed_pending failed, nodes re-queued" (WARN, qel_memgine::engine) with the
// fields error and nodes_requeued.
#include <string>

#include "qel/memgine/node.hpp"

namespace qel::memgine {

// The text a node is embedded by: "<subject>: <body>".
std::string embedding_text(const MemoryNode& node);

}  // namespace qel::memgine
