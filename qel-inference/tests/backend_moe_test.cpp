// Mixture-of-experts network: tiny "qwen3moe" models written by moe_models.py
// with the `gguf` package, against the logits of an independent numpy forward
// pass (stable router ties, renormalised weights, skipped experts, dense
// blocks, the output-matrix fallback); prompts grouped by expert against
// token-by-token decoding; cache reset; LocalModel's dispatch.
#include "qel/inference/backend/moe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "moe_fixture.hpp"
#include "qel/inference/backend/local_model.hpp"

namespace {

using namespace qel::inference;
using namespace qel::inference::backend;
using qel::testing::moe_models_dir;
using qel::testing::read_raw;
using qel::testing::rel_error;

// Runs prepared models through MoeModelWeights and compares their logits with stored reference
// values: as one whole prompt, as a prefix followed by single tokens, and again after a cache
// reset. load opens the file and hands it to the network together with a pool, passed as a
// pointer, so the pool has to outlive the model; an error of either step comes back as its text.
// The later tests vary the pool size, read the configuration, and go through LocalModel, whose
// logits must equal those of a directly loaded model.
std::expected<MoeModelWeights, std::string> load(const std::string& name, ComputePool* pool) {
  auto f = GgufFile::open(moe_models_dir({name}) / (name + ".gguf"));
  if (!f) return std::unexpected(f.error());
  return MoeModelWeights::from_gguf(std::make_shared<GgufFile>(std::move(*f)), {pool, 0});
}

struct ModelCase {
  const char* name;
  double tolerance;  // of max |error| / max |logit|
};

// Shared by several tests and created on first use; being static, it outlives the local models
// that are given its address.
ComputePool& test_pool() {
  static ComputePool p(3);
  return p;
}

class MoeForward : public testing::TestWithParam<ModelCase> {};

TEST_P(MoeForward, MatchesNumpyReferenceAndDecodeMatchesGroupedPrompt) {
  const ModelCase c = GetParam();
  auto model = load(c.name, &test_pool());
  ASSERT_TRUE(model.has_value()) << model.error();
  const auto dir = moe_models_dir({c.name});
  const auto ids = read_raw<std::uint32_t>(dir / "prompt.ids");
  const auto expected = read_raw<float>(dir / (std::string(c.name) + ".logits"));
  const std::size_t vocab = model->config().vocab;
  ASSERT_EQ(vocab, 101u);
  // The reference holds three rows of 101 logits, 303 floats: after 1, 5 and 9 prompt tokens. Row
  // 0 starts at 0, row 1 at vocab and row 2 at 2 * vocab.
  ASSERT_EQ(expected.size(), 3 * vocab);
  ASSERT_EQ(ids.size(), 9u);

  auto full = model->forward(ids, 0);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_LT(rel_error(*full, expected.data() + 2 * vocab, vocab), c.tolerance);
  EXPECT_EQ(model->cached_positions(), 9u);

  // A prefix grouped by expert, then one token at a time: the same logits.
  model->clear_kv_cache();
  auto five = model->forward(std::span(ids).first(5), 0);
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_LT(rel_error(*five, expected.data() + vocab, vocab), c.tolerance);
  std::vector<float> step;
  // Positions 0 to 4 are cached, so tokens 5 to 8 follow one by one, each with its index as the
  // offset. step ends up with the logits after the ninth token, the same point as full.
  for (std::size_t i = 5; i < ids.size(); ++i) {
    auto r = model->forward(std::span(ids).subspan(i, 1), i);
    ASSERT_TRUE(r.has_value()) << r.error();
    step = *r;
  }
  // The limit is tighter than c.tolerance because both sides use the same weights, so the error of
  // quantized weights against the reference does not enter here.
  EXPECT_LT(rel_error(step, full->data(), vocab), 1e-5) << "incremental decode differs from the grouped prompt";

  model->clear_kv_cache();
  auto one = model->forward(std::span(ids).first(1), 0);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_LT(rel_error(*one, expected.data(), vocab), c.tolerance);

  // After a reset the prompt gives exactly the logits of the first pass.
  model->clear_kv_cache();
  EXPECT_EQ(model->forward(ids, 0).value(), *full);
}

INSTANTIATE_TEST_SUITE_P(
    Models, MoeForward,
    testing::Values(ModelCase{"moe_f32", 1e-4}, ModelCase{"moe_f16", 1e-4}, ModelCase{"moe_q8_0", 0.05},
                    ModelCase{"moe_q4_k", 0.08}, ModelCase{"moe_tie", 1e-4}, ModelCase{"moe_wide_router", 1e-4},
                    ModelCase{"moe_dense", 1e-4}, ModelCase{"moe_no_output", 1e-4},
                    ModelCase{"moe_bad_output", 1e-4}, ModelCase{"moe_blocks0", 1e-4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MoeForwardThreads, OnePoolThreadGivesTheSameLogitsAsSeveral) {
  ComputePool one(1), four(4);
  auto a = load("moe_q4_k", &one), b = load("moe_q4_k", &four);
  ASSERT_TRUE(a && b);
  const auto ids = read_raw<std::uint32_t>(moe_models_dir({"moe_q4_k"}) / "prompt.ids");
  // Compared for exact equality: how the work is split among threads must not change even the last
  // bit.
  EXPECT_EQ(a->forward(ids, 0).value(), b->forward(ids, 0).value());
}

TEST(MoeConfigTest, ReadsTheExpertKeys) {
  auto m = load("moe_wide_router", &test_pool());
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->config().expert_count, 8u);
  EXPECT_EQ(m->config().expert_used_count, 1u);
  EXPECT_EQ(m->config().router_width, 10u);
  EXPECT_EQ(m->config().ffn_length, 256u);
  auto dense = load("moe_dense", &test_pool());
  ASSERT_TRUE(dense.has_value()) << dense.error();
  EXPECT_EQ(dense->config().expert_count, 0u);
}

TEST(MoeLocalModel, QwenMoeFilesRunTheMixtureOfExpertsNetwork) {
  const auto dir = moe_models_dir({"moe_q8_0"});
  const auto folder = qel::testing::qwen3_models_root() / "moe-local";
  std::filesystem::create_directories(folder);
  // This folder is not removed at the end, so a later run can find the files of an earlier one,
  // with the model cut to zero length, and has to overwrite them.
  std::filesystem::copy_file(dir / "moe_q8_0.gguf", folder / "model.gguf",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(qel::testing::qwen3_models_dir("q8_0") / "tokenizer.json", folder / "tokenizer.json",
                             std::filesystem::copy_options::overwrite_existing);
  auto model = LocalModel::load(folder, LocalDevice::Cpu);
  ASSERT_TRUE(model.has_value()) << model.error().to_string();
  EXPECT_TRUE(std::holds_alternative<MoeModelWeights>(model->weights()));
  const auto ids = read_raw<std::uint32_t>(dir / "prompt.ids");
  // A second model object, so that running it does not disturb the cached positions of the first.
  auto direct = load("moe_q8_0", &ComputePool::shared());
  ASSERT_TRUE(direct.has_value());
  auto logits = model->forward(ids, 0);
  ASSERT_TRUE(logits.has_value()) << logits.error().to_string();
  EXPECT_EQ(*logits, direct->forward(ids, 0).value());

  // The experts stay in memory: the file rewritten in place and cut short
  // (as `cp` over it does) leaves the loaded model as it was.
  { std::ofstream(folder / "model.gguf", std::ios::binary | std::ios::trunc) << "GGUF"; }
  std::filesystem::resize_file(folder / "model.gguf", 0);
  model->clear_kv_cache();
  auto again = model->forward(ids, 0);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *logits);

  const std::vector<std::uint32_t> too_long(41, 5);
  model->clear_kv_cache();
  auto err = model->forward(too_long, 0);
  ASSERT_FALSE(err.has_value());
  // 41 ids reach position 40, one past the last usable 39. The step reads "forward moe" here,
  // where the dense network's errors say "forward".
  EXPECT_EQ(err.error(), InferenceError::inference_failed("forward moe: position 40 is beyond the context length 40"));
}

}  // namespace
