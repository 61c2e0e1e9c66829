// Dense Qwen3 network: tiny models in several weight types, written by
// qwen3_models.py with the `gguf` package, against the logits of an independent
// numpy forward pass; incremental decoding against full recomputation; cache
// reset against a fresh model; forward errors; and a table of defective files,
// each refused by the loader with a text naming what is wrong.
#include "qel/inference/backend/qwen3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qwen3_fixture.hpp"

namespace {

using namespace qel::inference::backend;
using qel::testing::qwen3_models_dir;
using qel::testing::read_raw;
using qel::testing::rel_error;

std::expected<Qwen3Model, std::string> load(const std::string& name, ComputePool* pool) {
  auto f = GgufFile::open(qwen3_models_dir(name) / (name + ".gguf"));
  if (!f) return std::unexpected(f.error());
  return Qwen3Model::from_gguf(std::make_shared<GgufFile>(std::move(*f)), {pool, 0});
}

struct ModelCase {
  const char* name;
  // Of max |error| / max |logit|. F32 activations are nearly exact; activations
  // quantized to 8 bits per 32 (Q8_0, Q4_0) or per 256 (K types) add a few percent.
  double tolerance;
};

class Qwen3Forward : public testing::TestWithParam<ModelCase> {
 protected:
  static ComputePool& pool() {
    static ComputePool p(3);
    return p;
  }
};

TEST_P(Qwen3Forward, MatchesNumpyReferenceAndIncrementalDecodeMatchesFullRecompute) {
  const ModelCase c = GetParam();
  auto model = load(c.name, &pool());
  ASSERT_TRUE(model.has_value()) << model.error();
  const auto ids = read_raw<std::uint32_t>(qwen3_models_dir() / "prompt.ids");
  const auto expected = read_raw<float>(qwen3_models_dir() / (std::string(c.name) + ".logits"));
  const std::size_t vocab = model->config().vocab;
  ASSERT_EQ(vocab, 101u);
  ASSERT_EQ(expected.size(), 3 * vocab);
  ASSERT_EQ(ids.size(), 9u);
  const float* want1 = expected.data();
  const float* want5 = expected.data() + vocab;
  const float* want9 = expected.data() + 2 * vocab;

  // Whole prompt at once.
  auto full = model->forward(ids, 0);
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_EQ(full->size(), vocab);
  EXPECT_LT(rel_error(*full, want9, vocab), c.tolerance);
  EXPECT_EQ(model->cached_positions(), 9u);

  // Cache reset, then a prefix and one token at a time.
  model->clear_kv_cache();
  auto five = model->forward(std::span(ids).first(5), 0);
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_LT(rel_error(*five, want5, vocab), c.tolerance);
  std::vector<float> step;
  for (std::size_t i = 5; i < ids.size(); ++i) {
    auto r = model->forward(std::span(ids).subspan(i, 1), i);
    ASSERT_TRUE(r.has_value()) << r.error();
    step = *r;
  }
  EXPECT_LT(rel_error(step, want9, vocab), c.tolerance);
  EXPECT_LT(rel_error(step, full->data(), vocab), 1e-5) << "incremental decode differs from full recompute";

  // A one-token prompt, after a reset from a longer sequence.
  model->clear_kv_cache();
  auto one = model->forward(std::span(ids).first(1), 0);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_LT(rel_error(*one, want1, vocab), c.tolerance);

  // After a reset the prompt gives exactly the logits of the first pass.
  model->clear_kv_cache();
  auto again = model->forward(ids, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *full);

  // A freshly loaded model agrees too.
  auto fresh = load(c.name, &pool());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->forward(ids, 0).value(), *full);
}

INSTANTIATE_TEST_SUITE_P(Types, Qwen3Forward,
                         testing::Values(ModelCase{"f32", 1e-4}, ModelCase{"f16", 1e-4}, ModelCase{"bf16", 1e-4},
                                         ModelCase{"q8_0", 0.05}, ModelCase{"q4_0", 0.05},
                                         ModelCase{"q4_k_m", 0.08}, ModelCase{"q5_k", 0.08},
                                         ModelCase{"q6_k", 0.08}, ModelCase{"blocks0", 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen3Forward, OnePoolThreadGivesTheSameLogitsAsSeveral) {
  ComputePool one(1), four(4);
  auto a = load("q4_k_m", &one), b = load("q4_k_m", &four);
  ASSERT_TRUE(a && b);
  const auto ids = read_raw<std::uint32_t>(qwen3_models_dir() / "prompt.ids");
  EXPECT_EQ(a->forward(ids, 0).value(), b->forward(ids, 0).value());
}

// One NaN weight makes every logit NaN whatever the weight type, through the
// prompt's matrix-matrix products and a decode step's dot products alike: the
// 8-bit activation quantizer passes a NaN on instead of hiding it, as F32 does.
TEST(Qwen3Forward, ANaNWeightReachesTheLogitsInEveryWeightType) {
  for (const char* name : {"f32", "q8_0", "q4_0", "q4_k_m", "q6_k"}) {
    SCOPED_TRACE(name);
    const auto src = qwen3_models_dir(name) / (std::string(name) + ".gguf");
    auto probe = GgufFile::open(src);
    ASSERT_TRUE(probe.has_value()) << probe.error();
    // The first weight (F32) or first block scale (the f16 d that leads a
    // Q8_0, Q4_0 and Q4_K block; Q6_K keeps it last in its 210 bytes) of a
    // gate row.
    const GgufTensorInfo* gate = probe->find_tensor("blk.0.ffn_gate.weight");
    ASSERT_NE(gate, nullptr);
    std::ifstream in(src, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = probe->data_offset() + gate->offset;
    if (gate->type == GgmlType::kF32) {
      const float nan = std::nanf("");
      std::memcpy(bytes.data() + at, &nan, 4);
    } else {
      if (gate->type == GgmlType::kQ6_K) at += 208;
      const std::uint16_t half_nan = 0x7E00;
      std::memcpy(bytes.data() + at, &half_nan, 2);
    }
    const auto patched = qel::testing::qwen3_models_root() / (std::string("nan_") + name + ".gguf");
    std::ofstream(patched, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto f = GgufFile::open(patched);
    ASSERT_TRUE(f.has_value()) << f.error();
    ComputePool pool(2);
    auto m = Qwen3Model::from_gguf(std::make_shared<GgufFile>(std::move(*f)), {&pool, 0});
    ASSERT_TRUE(m.has_value()) << m.error();
    const std::vector<std::uint32_t> prompt = {3, 17, 99, 0, 42, 42, 7, 100};
    auto logits = m->forward(prompt, 0);
    ASSERT_TRUE(logits.has_value()) << logits.error();
    EXPECT_TRUE(std::all_of(logits->begin(), logits->end(), [](float v) { return std::isnan(v); })) << "prefill";
    m->clear_kv_cache();
    for (std::size_t i = 0; i < 2; ++i) logits = m->forward(std::span(prompt).subspan(i, 1), i);
    ASSERT_TRUE(logits.has_value()) << logits.error();
    EXPECT_TRUE(std::all_of(logits->begin(), logits->end(), [](float v) { return std::isnan(v); })) << "decode";
  }
}

TEST(Qwen3Forward, RefusesInputsItCannotFeed) {
  ComputePool pool(2);
  auto m = load("q8_0", &pool);
  ASSERT_TRUE(m.has_value()) << m.error();
  const std::vector<std::uint32_t> ok = {1, 2, 3};
  EXPECT_EQ(m->forward({}, 0).error(), "no token ids to feed");
  EXPECT_EQ(m->forward(ok, 2).error(), "offset 2 skips positions: the cache holds 0");
  const std::vector<std::uint32_t> outside = {1, 101};
  EXPECT_EQ(m->forward(outside, 0).error(), "token id 101 is outside the vocabulary of 101");
  EXPECT_EQ(m->cached_positions(), 0u);
  const std::vector<std::uint32_t> long_prompt(41, 5);
  EXPECT_EQ(m->forward(long_prompt, 0).error(), "position 40 is beyond the context length 40");
  const std::vector<std::uint32_t> fits(40, 5);
  ASSERT_TRUE(m->forward(fits, 0).has_value());
  EXPECT_EQ(m->forward(ok, 40).error(), "position 42 is beyond the context length 40");
  // Feeding again from an earlier offset overwrites the later positions.
  ASSERT_TRUE(m->forward(ok, 1).has_value());
  EXPECT_EQ(m->cached_positions(), 4u);
}

struct BadFile {
  const char* name;
  const char* error;
};

class Qwen3Load : public testing::TestWithParam<BadFile> {};

TEST_P(Qwen3Load, RefusesDefectiveFileNamingTheFault) {
  ComputePool pool(1);
  auto m = load(std::string("bad_") + GetParam().name, &pool);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Qwen3Load,
    testing::Values(
        BadFile{"no_block_count", "cannot find qwen3.block_count in metadata"},
        BadFile{"head_count_u64", "metadata key qwen3.attention.head_count is uint64, expected uint32"},
        BadFile{"kv_heads_zero", "8 attention heads cannot share 0 key/value heads"},
        BadFile{"kv_heads_not_dividing", "8 attention heads cannot share 3 key/value heads"},
        BadFile{"odd_key_length", "key length 63 is not a positive even number"},
        BadFile{"no_ffn_down", "cannot find tensor blk.1.ffn_down.weight"},
        BadFile{"no_output_norm", "cannot find tensor output_norm.weight"},
        BadFile{"q_wrong_shape", "tensor blk.0.attn_q.weight has shape (512, 128), expected (512, 256)"},
        BadFile{"k_wrong_rows", "tensor blk.1.attn_k.weight has shape (96, 256), expected (128, 256)"},
        BadFile{"up_rows_differ", "tensor blk.0.ffn_up.weight has shape (544, 256), expected (512, 256)"},
        BadFile{"q_norm_wrong_length", "tensor blk.0.attn_q_norm.weight has 65 elements, expected 64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
