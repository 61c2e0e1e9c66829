#pragma once
// The memory engine's narrow view of a model: text generation and embeddings.
// The inference engine, built higher up, implements it; tests use scripted
// fakes. Failures are the model's display text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qel::memgine {

// A generation request: no model named (the implementation routes it), fixed
// sampling, the other generation settings at their defaults.
struct ModelPrompt {
  std::string prompt;
  double temperature = 0.3;  // 0.3 for skills, 0.2 for compaction
  double top_p = 0.9;
  std::uint32_t max_tokens = 1024;
};

// Texts to embed with the default embedding model, one vector of unit length
// per text, in order.
struct EmbedBatch {
  std::vector<std::string> texts;
  bool is_query = false;                   // false: documents, no instruction prefix
  std::optional<std::string> instruction;  // for queries; none: the default
};

class MemoryInference {
 public:
  virtual ~MemoryInference() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> generate(ModelPrompt request) = 0;
  // All vectors, or the first failure and none.
  virtual boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(
      EmbedBatch request) = 0;
};

}  // namespace qel::memgine
