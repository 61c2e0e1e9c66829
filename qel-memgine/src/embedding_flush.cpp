#include <exception>
#include <future>

#include "qel/base/rt.hpp"
#include "qel/memgine/engine.hpp"

namespace qel::memgine {

namespace {

rt::awaitable<void> embed_then_signal(Memgine& engine, std::promise<void> done) {
  try {
    co_await engine.embed_pending();
  } catch (...) {
    // A cancelled or failed batch leaves the queue to the next pass.
  }
  done.set_value();
}

}  // namespace

// Full-mode contexts are ranked after the queued nodes have their vectors.
// Only a thread of the shared runtime may wait for the batch here: it hands
// the batch to another worker and blocks until it is done (the engine is
// ours for the whole build). With a single worker nobody could run the batch,
// and outside the runtime there is nothing to run it on: the queue then waits
// for the next consolidation.
void Memgine::flush_embeddings_for_context() {
  if (embed_queue.empty() || !inference_ || !rt::in_runtime_thread()) return;
  const auto workers = rt::worker_count();
  if (!workers || *workers < 2) return;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  auto task = rt::spawn(embed_then_signal(*this, std::move(done)));
  finished.wait();
}

}  // namespace qel::memgine
