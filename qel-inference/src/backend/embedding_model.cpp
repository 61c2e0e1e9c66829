#include "qel/inference/backend/embedding_model.hpp"

#include <algorithm>
#include <utility>

#include "backend/model_folder.hpp"
#include "qel/ir/vector_ops.hpp"

namespace qel::inference::backend {

std::expected<EmbeddingModelWeights, std::string> EmbeddingModelWeights::from_gguf(
    std::shared_ptr<const GgufFile> file, ComputePool* pool) {
  const GgufValue* dt = file->find("general.dtype");
  const std::uint32_t* code = dt != nullptr ? std::get_if<std::uint32_t>(&dt->value) : nullptr;
  const EmbeddingDtype dtype = code != nullptr && *code == 0 ? EmbeddingDtype::F32 : EmbeddingDtype::F16;
  auto net = Qwen3Model::from_gguf(std::move(file), {.pool = pool, .max_positions = 0, .with_output = false});
  if (!net) return std::unexpected(std::move(net.error()));
  return EmbeddingModelWeights(std::move(*net), dtype);
}

std::expected<std::vector<float>, std::string> EmbeddingModelWeights::forward(std::span<const std::uint32_t> ids,
                                                                              std::size_t offset) {
  return net_.forward_hidden(ids, offset);
}

std::expected<EmbeddingModel, InferenceError> EmbeddingModel::load(const std::filesystem::path& folder,
                                                                   LocalDevice device) {
  auto files = open_model_folder(folder, device, "embedding model");
  if (!files) return std::unexpected(std::move(files.error()));
  auto weights = EmbeddingModelWeights::from_gguf(std::move(files->gguf));
  if (!weights) return std::unexpected(InferenceError::inference_failed("load embedding weights: " + weights.error()));
  return EmbeddingModel(std::move(*weights), std::move(files->tokenizer));
}

std::expected<std::vector<std::uint32_t>, InferenceError> EmbeddingModel::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text, true);
  if (!ids) return std::unexpected(InferenceError::tokenization(std::move(ids.error())));
  return std::move(*ids);
}

std::expected<std::vector<float>, InferenceError> EmbeddingModel::embed(std::string_view text) {
  weights_.clear_kv_cache();
  auto ids = encode(text);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (ids->empty()) return std::vector<float>(weights_.hidden(), 0.0f);
  auto state = weights_.forward(*ids, 0);
  if (!state) return std::unexpected(InferenceError::inference_failed("forward: " + state.error()));
  return qel::ir::l2_normalize(*state);
}

std::expected<std::vector<std::vector<float>>, InferenceError> EmbeddingModel::embed_texts(
    std::span<const std::string_view> texts) {
  std::vector<std::vector<std::uint32_t>> ids(texts.size());
  std::vector<std::vector<float>> vectors(texts.size());
  // Passes of consecutive texts with tokens, up to kEmbedPassPositions rows
  // (and no more than the cache holds).
  const std::size_t limit = std::min<std::size_t>(kEmbedPassPositions, weights_.config().context_length);
  std::vector<std::span<const std::uint32_t>> pass;
  std::vector<std::size_t> slots;
  std::size_t rows = 0;
  auto run_pass = [&]() -> std::expected<void, InferenceError> {
    if (pass.empty()) return {};
    auto states = weights_.forward_texts(pass);
    if (!states) return std::unexpected(InferenceError::inference_failed("forward: " + states.error()));
    for (std::size_t i = 0; i < slots.size(); ++i) vectors[slots[i]] = qel::ir::l2_normalize((*states)[i]);
    pass.clear();
    slots.clear();
    rows = 0;
    return {};
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto encoded = encode(texts[i]);
    if (!encoded) {
      // The texts before it fail first if they fail, as one by one.
      if (auto ran = run_pass(); !ran) return std::unexpected(std::move(ran.error()));
      return std::unexpected(std::move(encoded.error()));
    }
    ids[i] = std::move(*encoded);
    if (ids[i].empty()) {
      vectors[i].assign(weights_.hidden(), 0.0f);
      continue;
    }
    if (rows != 0 && rows + ids[i].size() > limit) {
      if (auto ran = run_pass(); !ran) return std::unexpected(std::move(ran.error()));
    }
    pass.emplace_back(ids[i]);
    slots.push_back(i);
    rows += ids[i].size();
  }
  if (auto ran = run_pass(); !ran) return std::unexpected(std::move(ran.error()));
  return vectors;
}

std::expected<std::vector<std::vector<float>>, InferenceError> EmbeddingModel::embed_all(
    std::span<const std::string> texts, bool is_query, std::string_view instruction) {
  std::vector<std::string> prompts;
  if (is_query) {
    prompts.reserve(texts.size());
    for (const std::string& text : texts) prompts.push_back(embedding_query_prompt(text, instruction));
  }
  const std::span<const std::string> inputs = is_query ? std::span<const std::string>(prompts) : texts;
  const std::vector<std::string_view> views(inputs.begin(), inputs.end());
  return embed_texts(views);
}

std::string embedding_query_prompt(std::string_view query, std::string_view instruction) {
  std::string prompt = "Instruct: ";
  prompt += instruction;
  prompt += "\nQuery: ";
  prompt += query;
  return prompt;
}

std::expected<std::vector<float>, InferenceError> EmbeddingModel::embed_query(std::string_view query,
                                                                              std::string_view instruction) {
  return embed(embedding_query_prompt(query, instruction));
}

EmbeddingModelLoader embedding_model_loader() {
  return [](const std::filesystem::path& folder,
            LocalDevice device) -> std::expected<std::unique_ptr<qel::inference::EmbeddingModel>, InferenceError> {
    auto model = EmbeddingModel::load(folder, device);
    if (!model) return std::unexpected(std::move(model.error()));
    return std::make_unique<EmbeddingModel>(std::move(*model));
  };
}

}  // namespace qel::inference::backend
