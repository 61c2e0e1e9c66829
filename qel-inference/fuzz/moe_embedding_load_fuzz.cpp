// Fuzz target: building the mixture-of-experts and the embedding networks from
// a GGUF file and running them. Any input is refused with a message or gives a
// network whose forward pass returns the right number of floats or an error:
// no read outside the input, no allocation sized by an unchecked number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "qel/inference/backend/embedding_model.hpp"
#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/moe.hpp"

namespace be = qel::inference::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static be::ComputePool pool(1);
  auto parsed = be::GgufFile::from_bytes(std::as_bytes(std::span(data, size)));
  if (!parsed) return 0;
  auto file = std::make_shared<const be::GgufFile>(std::move(*parsed));
  const std::vector<std::uint32_t> ids = {0, 1, 2};

  if (auto moe = be::MoeModelWeights::from_gguf(file, {&pool, 8})) {
    for (std::size_t offset : {0u, 3u}) {
      auto logits = moe->forward(ids, offset);
      if (logits ? logits->size() != moe->config().vocab : logits.error().empty()) std::abort();
    }
  } else if (moe.error().empty()) {
    std::abort();
  }

  if (auto emb = be::EmbeddingModelWeights::from_gguf(file, &pool)) {
    auto hidden = emb->forward(ids, 0);
    if (hidden ? hidden->size() != emb->hidden() : hidden.error().empty()) std::abort();
  } else if (emb.error().empty()) {
    std::abort();
  }
  return 0;
}
