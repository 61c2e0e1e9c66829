#include "qel/inference/backend/local_model.hpp"

#include <string>
#include <type_traits>

#include "backend/model_folder.hpp"

namespace qel::inference::backend {
namespace {

std::expected<LocalWeights, InferenceError> build_network(std::shared_ptr<const GgufFile> file) {
  const GgufValue* arch = file->find("general.architecture");
  const std::string* name = arch != nullptr ? std::get_if<std::string>(&arch->value) : nullptr;
  if (name != nullptr && *name == "qwen3moe") {
    auto moe = MoeModelWeights::from_gguf(std::move(file));
    if (!moe) return std::unexpected(InferenceError::inference_failed("load moe weights: " + moe.error()));
    return LocalWeights(std::in_place_type<MoeModelWeights>, std::move(*moe));
  }
  auto dense = Qwen3Model::from_gguf(std::move(file));
  if (!dense) return std::unexpected(InferenceError::inference_failed("load weights: " + dense.error()));
  return LocalWeights(std::in_place_type<Qwen3Model>, std::move(*dense));
}

// LocalModel behind the engine's interface.
class LocalTextModelAdapter final : public LocalTextModel {
 public:
  explicit LocalTextModelAdapter(LocalModel model) : model_(std::move(model)) {}
  std::expected<std::vector<uint32_t>, InferenceError> encode(std::string_view text) override {
    return model_.encode(text);
  }
  std::expected<std::string, InferenceError> decode(std::span<const uint32_t> ids) override {
    return model_.decode(ids);
  }
  std::optional<uint32_t> token_id(std::string_view token) override { return model_.token_id(token); }
  std::expected<std::vector<float>, InferenceError> forward(std::span<const uint32_t> ids, uint32_t offset) override {
    return model_.forward(ids, offset);
  }
  void clear_kv_cache() override { model_.clear_kv_cache(); }

 private:
  LocalModel model_;
};

}  // namespace

std::expected<LocalModel, InferenceError> LocalModel::load(const std::filesystem::path& folder, LocalDevice device) {
  auto files = open_model_folder(folder, device, "model");
  if (!files) return std::unexpected(std::move(files.error()));
  auto weights = build_network(std::move(files->gguf));
  if (!weights) return std::unexpected(std::move(weights.error()));
  return LocalModel(std::move(files->tokenizer), std::move(*weights));
}

std::expected<std::vector<std::uint32_t>, InferenceError> LocalModel::encode(std::string_view text) const {
  auto ids = tokenizer_.encode(text, true);
  if (!ids) return std::unexpected(InferenceError::tokenization(std::move(ids.error())));
  return std::move(*ids);
}

std::expected<std::string, InferenceError> LocalModel::decode(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_.decode(ids, true);
  if (!text) return std::unexpected(InferenceError::tokenization(std::move(text.error())));
  return std::move(*text);
}

std::optional<std::uint32_t> LocalModel::token_id(std::string_view token) const {
  return tokenizer_.token_to_id(token);
}

std::expected<std::vector<float>, InferenceError> LocalModel::forward(std::span<const std::uint32_t> ids,
                                                                      std::uint32_t offset) {
  return std::visit(
      [&](auto& net) -> std::expected<std::vector<float>, InferenceError> {
        auto logits = net.forward(ids, offset);
        if (!logits) {
          constexpr bool moe = std::is_same_v<std::decay_t<decltype(net)>, MoeModelWeights>;
          return std::unexpected(InferenceError::inference_failed((moe ? "forward moe: " : "forward: ") + logits.error()));
        }
        return std::move(*logits);
      },
      weights_);
}

void LocalModel::clear_kv_cache() {
  std::visit([](auto& net) { net.clear_kv_cache(); }, weights_);
}

LocalModelLoader local_model_loader() {
  return [](const std::filesystem::path& folder,
            LocalDevice device) -> std::expected<std::unique_ptr<LocalTextModel>, InferenceError> {
    auto model = LocalModel::load(folder, device);
    if (!model) return std::unexpected(std::move(model.error()));
    return std::make_unique<LocalTextModelAdapter>(std::move(*model));
  };
}

}  // namespace qel::inference::backend
