#pragma once
// The inference engine as the memory engine sees it (memgine::MemoryInference):
// generation with no model named (the engine routes it) and the fixed
// sampling the memory engine asks for, and embeddings with the engine's one
// embedding model. Failures are the inference error's display text.
#include <memory>

#include "qel/inference/engine/inference_engine.hpp"
#include "qel/memgine/inference.hpp"

namespace qel::inference {

class EngineMemoryModel final : public memgine::MemoryInference {
 public:
  explicit EngineMemoryModel(std::shared_ptr<InferenceEngine> engine) : engine_(std::move(engine)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> generate(memgine::ModelPrompt request) override;
  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(
      memgine::EmbedBatch request) override;

 private:
  std::shared_ptr<InferenceEngine> engine_;
};

// The generation request of a memory-engine prompt: no model, its sampling,
// every other field at its default.
GenerateRequest memory_generate_request(const memgine::ModelPrompt& prompt);

}  // namespace qel::inference
