// Fuzz target: building the dense Qwen3 network from a GGUF file and running
// it. Any input is refused with a message or gives a network whose forward
// pass returns logits or an error: no read outside the input, no allocation
// sized by an unchecked number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "qel/inference/backend/gguf.hpp"
#include "qel/inference/backend/qwen3.hpp"

namespace be = qel::inference::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static be::ComputePool pool(1);
  auto file = be::GgufFile::from_bytes(std::as_bytes(std::span(data, size)));
  if (!file) return 0;
  auto model = be::Qwen3Model::from_gguf(std::make_shared<be::GgufFile>(std::move(*file)), {&pool, 8});
  if (!model) {
    if (model.error().empty()) std::abort();
    return 0;
  }
  const std::vector<std::uint32_t> ids = {0, 1, 2};
  for (std::size_t offset : {0u, 3u}) {
    auto logits = model->forward(ids, offset);
    if (logits ? logits->size() != model->config().vocab : logits.error().empty()) std::abort();
  }
  return 0;
}
