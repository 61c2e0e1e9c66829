/*
 * Lets the memory engine use the inference engine as its model, for text and for embeddings.
 * Requests are copied or moved into the engine's own types, and errors come back as plain strings,
 * so their codes are lost.
 */
#include "qel/inference/engine/memory_model.hpp"

#include "qel/inference/engine/retrieval.hpp"

namespace qel::inference {

// Names no model, so the configured override or the router decides which one runs.
GenerateRequest memory_generate_request(const memgine::ModelPrompt& prompt) {
  GenerateRequest g;
  g.prompt = prompt.prompt;
  g.params.temperature = prompt.temperature;
  g.params.top_p = prompt.top_p;
  g.params.max_tokens = prompt.max_tokens;
  return g;
}

boost::asio::awaitable<std::expected<std::string, std::string>> EngineMemoryModel::generate(
    memgine::ModelPrompt request) {
  auto text = co_await engine_->generate(memory_generate_request(request));
  if (!text) co_return std::unexpected(text.error().to_string());
  co_return std::move(*text);
}

boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> EngineMemoryModel::embed(
    memgine::EmbedBatch request) {
  EmbedRequest e;
  e.texts = std::move(request.texts);
  e.is_query = request.is_query;
  e.instruction = std::move(request.instruction);
  // Qualified because the member of the same name would hide the free function.
  auto vectors = co_await inference::embed(*engine_, std::move(e));
  if (!vectors) co_return std::unexpected(vectors.error().to_string());
  co_return std::move(*vectors);
}

}  // namespace qel::inference
