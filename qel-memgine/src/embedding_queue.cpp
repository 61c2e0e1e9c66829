// Working off the embedding queue.
#include "qel/memgine/embedding_queue.hpp"

#include <utility>

#include <fmt/format.h>

#include "qel/base/log.hpp"
#include "qel/memgine/engine.hpp"
#include "span_scope.hpp"

namespace qel::memgine {

std::string embedding_text(const MemoryNode& node) { return fmt::format("{}: {}", node.subject, node.body); }

namespace {

// Outside the coroutine: GCC 12 misreads the event's fields inside one.
void warn_requeued(const std::string& error, std::size_t requeued) {
  QEL_WARN("qel_memgine::engine", "embed_pending failed, nodes re-queued", {"error", error},
           {"nodes_requeued", requeued});
}

}  // namespace

rt::awaitable<std::uint64_t> Memgine::embed_pending() {
  std::vector<NodeIndex> taken = std::move(embed_queue);
  embed_queue.clear();
  const std::shared_ptr<MemoryInference> model = inference_;
  if (taken.empty() || !model) co_return 0;

  std::vector<NodeIndex> pending;
  EmbedBatch batch;
  for (NodeIndex i : taken) {
    const MemoryNode* node = std::as_const(graph).node(i);
    if (!node || embeddings.contains(i)) continue;
    pending.push_back(i);
    batch.texts.push_back(embedding_text(*node));
  }
  if (pending.empty()) co_return 0;

  detail::SpanScope scope(pass_span_);
  auto call = model->embed(std::move(batch));
  std::expected<std::vector<std::vector<float>>, std::string> vectors =
      co_await detail::await_outside(scope, std::move(call));
  if (!vectors) {
    embed_queue.insert(embed_queue.end(), pending.begin(), pending.end());
    warn_requeued(vectors.error(), pending.size());
    co_return 0;
  }
  const std::size_t n = std::min(pending.size(), vectors->size());
  for (std::size_t k = 0; k < n; ++k) embeddings.insert_or_assign(pending[k], std::move((*vectors)[k]));
  co_return n;
}

}  // namespace qel::memgine
