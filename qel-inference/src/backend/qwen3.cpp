/*
 * Loads a network from a GGUF file and runs token ids through its blocks to get logits or hidden
 * states. Loading checks the settings first, then gathers matrices that view the file's bytes, so
 * the model keeps the file alive. The single-sequence calls share one path that embeds the ids,
 * applies the blocks in order and norms the last row; the batch call walks the blocks itself
 * because it needs one state per text. They all work in the same core buffers and key/value cache,
 * so calls on one model must not overlap.
 */
#include "qel/inference/backend/qwen3.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "backend/decoder_block.hpp"

namespace qel::inference::backend {
namespace {

using decoder::read_matrix;
using decoder::read_norm;

struct Block {
  decoder::AttentionWeights attn;
  decoder::FeedForward ffn;
};

}  // namespace

struct Qwen3Model::Impl {
  std::shared_ptr<const GgufFile> file;  // holds the bytes every QMatrix views
  Qwen3Config cfg;
  QMatrix output;
  std::vector<float> output_norm;
  std::vector<Block> blocks;
  decoder::Core core;

  // Runs the blocks over ids; the final-normed last state is left in core.xn.
  std::expected<void, std::string> run(std::span<const std::uint32_t> ids, std::size_t offset);
};

std::expected<Qwen3Model, std::string> Qwen3Model::from_gguf(std::shared_ptr<const GgufFile> file,
                                                             Qwen3Options options) {
  auto impl = std::make_unique<Impl>();
  const GgufFile& f = *file;
  Qwen3Config& c = impl->cfg;
  decoder::Core& core = impl->core;
  if (auto read = decoder::read_common(f, "qwen3", c, core); !read) return std::unexpected(std::move(read.error()));
  const std::size_t hidden = c.embedding_length;

  if (!options.with_output) {
    impl->output = QMatrix{};
  } else if (f.find_tensor("output.weight") != nullptr) {
    QEL_TRY(impl->output, read_matrix(f, "output.weight", 0, hidden));
  } else {
    // A file without its own output matrix reuses the embedding matrix, so logits are products of
    // the final state with the embedding rows.
    impl->output = core.embd;
  }
  // The vocabulary size is the row count of the matrix in use, which keeps the logits buffer in
  // forward as long as what matvec writes.
  c.vocab = impl->output.rows;
  QEL_TRY(impl->output_norm, read_norm(f, "output_norm.weight", hidden));

  // Blocks are added as their tensors are found: a block count larger than the
  // file's tensors can back fails at the first missing tensor, never in an
  // allocation sized by the count.
  impl->blocks.reserve(std::min<std::size_t>(c.block_count, f.tensors().size() / 11));
  // With 400 tensors and a stated count of 1000000, only 36 slots are reserved; the vector can
  // still grow, so b must not be kept beyond its own iteration.
  for (std::uint32_t i = 0; i < c.block_count; ++i) {
    Block& b = impl->blocks.emplace_back();
    const std::string p = fmt::format("blk.{}", i);
    QEL_TRY(b.attn, decoder::read_attention(f, p, core.shape));
    QEL_TRY(b.ffn, decoder::read_feed_forward(f, p, hidden, c.ffn_length));
  }

  // Only the address is kept, so a pool passed in by the caller must outlive the model.
  core.pool = options.pool != nullptr ? options.pool : &ComputePool::shared();
  {
    auto ready = core.init(c.block_count, c.rope_base, options.max_positions);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  // Until this point the parameter owns the bytes, so an early error return drops the half-built
  // Impl before the file it views.
  impl->file = std::move(file);
  return Qwen3Model(std::move(impl));
}

Qwen3Model::Qwen3Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, as unique_ptr needs to
// delete it. A moved-from model has no Impl and may only be assigned to or destroyed.
Qwen3Model::Qwen3Model(Qwen3Model&&) noexcept = default;
Qwen3Model& Qwen3Model::operator=(Qwen3Model&&) noexcept = default;
Qwen3Model::~Qwen3Model() = default;

const Qwen3Config& Qwen3Model::config() const { return impl_->cfg; }
void Qwen3Model::clear_kv_cache() { impl_->core.cache.clear(); }
std::size_t Qwen3Model::cached_positions() const { return impl_->core.cache.positions(); }

std::expected<std::vector<float>, std::string> Qwen3Model::forward(std::span<const std::uint32_t> ids,
                                                                   std::size_t offset) {
  Impl& m = *impl_;
  // Tested before run, so a model loaded without its output matrix fails here with the cache
  // untouched.
  if (m.output.data == nullptr) return std::unexpected(std::string("this network has no output matrix"));
  auto ran = m.run(ids, offset);
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::vector<float> logits(m.cfg.vocab);
  matvec(*m.core.pool, m.output, m.core.xn.data(), logits.data());
  return logits;
}

std::expected<std::vector<float>, std::string> Qwen3Model::forward_hidden(std::span<const std::uint32_t> ids,
                                                                          std::size_t offset) {
  Impl& m = *impl_;
  auto ran = m.run(ids, offset);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // The state is copied out because the next run overwrites core.xn.
  return std::vector<float>(m.core.xn.begin(), m.core.xn.begin() + m.cfg.embedding_length);
}

std::expected<std::vector<std::vector<float>>, std::string> Qwen3Model::forward_hidden_texts(
    std::span<const std::span<const std::uint32_t>> texts) {
  decoder::Core& core = impl_->core;
  // Cleared before the texts are checked, so even a refused call loses the positions cached
  // earlier.
  core.cache.clear();
  // The texts' rows one after another; each row knows where its text starts.
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> first;
  for (const auto& text : texts) {
    if (auto ok = core.check_feed(text, 0); !ok) return std::unexpected(std::move(ok.error()));
    // Must come before the ids are appended, while ids.size() is still this text's starting row.
    // Texts of 3 and 2 ids give first = 0, 0, 0, 3, 3.
    first.insert(first.end(), text.size(), ids.size());
    ids.insert(ids.end(), text.begin(), text.end());
  }
  std::vector<std::vector<float>> states;
  if (ids.empty()) return states;
  const std::size_t n = ids.size(), hidden = impl_->cfg.embedding_length;
  // Each text passed its own check above, but they occupy the cache together, so their sum must
  // fit as well.
  if (n > core.cache.capacity()) {
    return std::unexpected(fmt::format("{} texts of {} positions in all exceed the {} positions of the key/value cache",
                                       texts.size(), n, core.cache.capacity()));
  }
  core.begin(ids, 0, first);
  for (std::size_t l = 0; l < impl_->blocks.size(); ++l) {
    core.attention_block(impl_->blocks[l].attn, l, n, 0, first);
    core.dense_ffn(impl_->blocks[l].ffn, n);
  }
  std::size_t end = 0;
  for (const auto& text : texts) {
    end += text.size();
    std::vector<float>& h = states.emplace_back(hidden);
    // For texts of 3 and 2 ids, end becomes 3 and then 5, which picks rows 2 and 4, the last row
    // of each text.
    kernels().rms_norm(core.x.data() + (end - 1) * hidden, impl_->output_norm.data(), h.data(), hidden,
                       core.shape.rms_eps);
  }
  // The cached rows belong to several unrelated texts, so no later call may continue from them.
  core.cache.clear();
  return states;
}

std::expected<void, std::string> Qwen3Model::Impl::run(std::span<const std::uint32_t> ids, std::size_t offset) {
  if (auto ok = core.check_feed(ids, offset); !ok) return ok;
  const std::size_t n = ids.size();
  core.begin(ids, offset);
  for (std::size_t l = 0; l < blocks.size(); ++l) {
    core.attention_block(blocks[l].attn, l, n, offset);
    core.dense_ffn(blocks[l].ffn, n);
  }
  core.finish(n, offset + n, output_norm);
  return {};
}

}  // namespace qel::inference::backend
