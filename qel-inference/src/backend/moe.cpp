#include "qel/inference/backend/moe.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <utility>

#include "backend/decoder_block.hpp"

namespace qel::inference::backend {
namespace {

// The experts of one block: expert e's gate/up/down matrices are views into
// the packed tensors' bytes, quantized as stored.
struct Experts {
  std::vector<float> router;  // router_width rows of hidden floats
  std::vector<QMatrix> gate, up, down;
};

struct Block {
  decoder::AttentionWeights attn;
  decoder::FeedForward ffn;  // dense blocks only
  Experts experts;           // sparse blocks only
};

using decoder::read_matrix;

// The slices of a packed expert tensor (GGUF dims cols, rows, experts) as one
// matrix view per expert, in place. rows 0 accepts any row count.
std::expected<std::vector<QMatrix>, std::string> read_experts(const GgufFile& f, const std::string& name,
                                                              std::size_t experts, std::size_t rows,
                                                              std::size_t cols) {
  const GgufTensorInfo* info = f.find_tensor(name);
  if (info == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", name));
  if (info->dims.size() != 3) {
    return std::unexpected(fmt::format("tensor {} has {} dimensions, expected 3", name, info->dims.size()));
  }
  const std::uint64_t c = info->dims[0], r = info->dims[1], e = info->dims[2];
  if (c != cols || (rows != 0 && r != rows) || e < experts) {
    return std::unexpected(fmt::format("tensor {} has shape ({}, {}, {}), expected ({}, {}, {})", name, e, r, c,
                                       experts, rows == 0 ? std::string("any") : std::to_string(rows), cols));
  }
  const std::span<const std::byte> bytes = f.tensor_bytes(*info);
  if (e == 0 || bytes.size() % e != 0) {
    return std::unexpected(fmt::format("tensor {} cannot be split into {} experts", name, e));
  }
  const std::size_t slice = bytes.size() / e;
  std::vector<QMatrix> out;
  out.reserve(experts);
  for (std::size_t i = 0; i < experts; ++i) {
    auto m = QMatrix::view(info->type, bytes.subspan(i * slice, slice), r, c);
    if (!m) return std::unexpected(fmt::format("tensor {}: {}", name, m.error()));
    out.push_back(*m);
  }
  return out;
}

}  // namespace

struct MoeModelWeights::Impl {
  std::shared_ptr<const GgufFile> file;  // holds the bytes every QMatrix views
  MoeConfig cfg;
  QMatrix output;
  std::vector<float> output_norm;
  std::vector<Block> blocks;
  decoder::Core core;

  // Scratch of the sparse feed-forward of the last forward.
  std::vector<float> probs, moe_in, moe_out, mix;
  std::vector<std::uint32_t> chosen, order;
  std::vector<float> weight;
  std::vector<std::size_t> entry_row, expert_begin, expert_fill;
  std::vector<Activations> expert_acts;

  void sparse_ffn(const Block& b, std::size_t n);
};

// x += Σ over each position's chosen experts, in its chosen order, of w·expert(xn).
void MoeModelWeights::Impl::sparse_ffn(const Block& b, std::size_t n) {
  const Kernels& kk = kernels();
  ComputePool* pool = core.pool;
  const std::vector<float>& xn = core.xn;
  std::vector<float>&g = core.g, &u = core.u, &x = core.x;
  const std::size_t hidden = cfg.embedding_length, ffn = cfg.ffn_length;
  const std::size_t width = cfg.router_width, top = cfg.expert_used_count, experts = cfg.expert_count;
  const Experts& ex = b.experts;
  probs.resize(n * width);
  chosen.resize(n * top);
  weight.resize(n * top);

  // Routing in F32: probabilities, a stable descending choice, renormalised weights.
  pool->parallel_for(n, 1, [&](std::size_t rb, std::size_t re) {
    std::vector<std::uint32_t> idx(width);
    for (std::size_t t = rb; t < re; ++t) {
      float* p = probs.data() + t * width;
      const float* h = xn.data() + t * hidden;
      for (std::size_t e = 0; e < width; ++e) p[e] = kk.vec_dot(h, ex.router.data() + e * hidden, hidden);
      kk.softmax(p, width);
      std::iota(idx.begin(), idx.end(), 0u);
      std::stable_sort(idx.begin(), idx.end(), [p](std::uint32_t a, std::uint32_t c) { return p[a] > p[c]; });
      float sum = 0.0f;
      for (std::size_t s = 0; s < top; ++s) {
        chosen[t * top + s] = idx[s];
        weight[t * top + s] = p[idx[s]];
        sum += p[idx[s]];
      }
      for (std::size_t s = 0; s < top; ++s) weight[t * top + s] /= sum;
    }
  });

  // Group the (position, slot) entries by expert: each expert's rows are
  // gathered together, so its slices are read once for all of them.
  expert_begin.assign(experts + 1, 0);
  for (std::size_t i = 0; i < n * top; ++i) {
    if (chosen[i] < experts) ++expert_begin[chosen[i] + 1];
  }
  for (std::size_t e = 0; e < experts; ++e) expert_begin[e + 1] += expert_begin[e];
  const std::size_t rows = expert_begin[experts];
  expert_fill.assign(expert_begin.begin(), expert_begin.end() - 1);
  entry_row.assign(n * top, SIZE_MAX);
  for (std::size_t i = 0; i < n * top; ++i) {
    if (chosen[i] < experts) entry_row[i] = expert_fill[chosen[i]]++;
  }
  moe_in.resize(rows * hidden);
  if (g.size() < rows * ffn) g.resize(rows * ffn);
  if (u.size() < rows * ffn) u.resize(rows * ffn);
  moe_out.resize(rows * hidden);
  pool->parallel_for(n * top, 8, [&](std::size_t rb, std::size_t re) {
    for (std::size_t i = rb; i < re; ++i) {
      if (entry_row[i] == SIZE_MAX) continue;
      const float* h = xn.data() + (i / top) * hidden;
      std::copy(h, h + hidden, moe_in.data() + entry_row[i] * hidden);
    }
  });

  // Gate and up of every used expert in one dispatch, then down likewise.
  if (expert_acts.size() < experts) expert_acts.resize(experts);
  std::vector<MatmulJob> jobs;
  for (std::size_t e = 0; e < experts; ++e) {
    const std::size_t r0 = expert_begin[e], m = expert_begin[e + 1] - r0;
    if (m == 0) continue;
    Activations& a = expert_acts[e];
    a.reset(moe_in.data() + r0 * hidden, m, hidden, hidden);
    a.prepare(activation_format(ex.gate[e].type), *pool);
    a.prepare(activation_format(ex.up[e].type), *pool);
    jobs.push_back({&ex.gate[e], &a, g.data() + r0 * ffn, ffn});
    jobs.push_back({&ex.up[e], &a, u.data() + r0 * ffn, ffn});
  }
  if (!jobs.empty()) matmul(*pool, jobs);
  pool->parallel_for(rows, 8, [&](std::size_t rb, std::size_t re) {
    for (std::size_t i = rb; i < re; ++i) kk.silu_mul(g.data() + i * ffn, u.data() + i * ffn, ffn);
  });
  jobs.clear();
  for (std::size_t e = 0; e < experts; ++e) {
    const std::size_t r0 = expert_begin[e], m = expert_begin[e + 1] - r0;
    if (m == 0) continue;
    Activations& a = expert_acts[e];
    a.reset(g.data() + r0 * ffn, m, ffn, ffn);
    a.prepare(activation_format(ex.down[e].type), *pool);
    jobs.push_back({&ex.down[e], &a, moe_out.data() + r0 * hidden, hidden});
  }
  if (!jobs.empty()) matmul(*pool, jobs);

  // Mix per position in its chosen order, then add to the residual stream.
  mix.resize(n * hidden);
  pool->parallel_for(n, 4, [&](std::size_t rb, std::size_t re) {
    for (std::size_t t = rb; t < re; ++t) {
      float* out = mix.data() + t * hidden;
      std::fill(out, out + hidden, 0.0f);
      for (std::size_t s = 0; s < top; ++s) {
        const std::size_t i = t * top + s;
        if (entry_row[i] != SIZE_MAX) kk.axpy(weight[i], moe_out.data() + entry_row[i] * hidden, out, hidden);
      }
      kk.axpy(1.0f, out, x.data() + t * hidden, hidden);
    }
  });
}

std::expected<MoeModelWeights, std::string> MoeModelWeights::from_gguf(std::shared_ptr<const GgufFile> file,
                                                                       MoeOptions options) {
  auto impl = std::make_unique<Impl>();
  const GgufFile& f = *file;
  MoeConfig& c = impl->cfg;
  decoder::Core& core = impl->core;
  if (auto read = decoder::read_common(f, "qwen3moe", c, core); !read) return std::unexpected(std::move(read.error()));
  QEL_TRY(c.expert_count, f.get_u32("qwen3moe.expert_count"));
  QEL_TRY(c.expert_used_count, f.get_u32("qwen3moe.expert_used_count"));
  const std::size_t hidden = c.embedding_length;

  if (auto out = read_matrix(f, "output.weight", 0, hidden)) {
    impl->output = *out;
  } else {
    impl->output = core.embd;  // tied: the embedding table doubles as the output matrix
  }
  c.vocab = impl->output.rows;
  QEL_TRY(impl->output_norm, decoder::read_norm(f, "output_norm.weight", hidden));

  impl->blocks.reserve(std::min<std::size_t>(c.block_count, f.tensors().size() / 11));
  for (std::uint32_t i = 0; i < c.block_count; ++i) {
    Block& b = impl->blocks.emplace_back();
    const std::string p = fmt::format("blk.{}", i);
    QEL_TRY(b.attn, decoder::read_attention(f, p, core.shape));
    if (c.expert_count == 0) {
      QEL_TRY(b.ffn, decoder::read_feed_forward(f, p, hidden, c.ffn_length));
      continue;
    }
    const std::string router = p + ".ffn_gate_inp.weight";
    const GgufTensorInfo* ri = f.find_tensor(router);
    if (ri == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", router));
    if (ri->dims.size() != 2 || ri->dims[0] != hidden || ri->dims[1] < c.expert_count ||
        (i > 0 && ri->dims[1] != c.router_width)) {
      return std::unexpected(fmt::format("tensor {} does not route {} experts of width {}", router, c.expert_count,
                                         hidden));
    }
    if (i == 0) c.router_width = ri->dims[1];
    if (c.expert_used_count > c.router_width) {
      return std::unexpected(fmt::format("{} experts per token is more than the router's {}", c.expert_used_count,
                                         c.router_width));
    }
    QEL_TRY(b.experts.router, f.read_f32(router));
    QEL_TRY(b.experts.gate,
            read_experts(f, p + ".ffn_gate_exps.weight", c.expert_count, i == 0 ? 0 : c.ffn_length, hidden));
    if (i == 0) c.ffn_length = b.experts.gate.empty() ? 0 : b.experts.gate[0].rows;
    QEL_TRY(b.experts.up, read_experts(f, p + ".ffn_up_exps.weight", c.expert_count, c.ffn_length, hidden));
    QEL_TRY(b.experts.down, read_experts(f, p + ".ffn_down_exps.weight", c.expert_count, hidden, c.ffn_length));
  }

  core.pool = options.pool != nullptr ? options.pool : &ComputePool::shared();
  {
    auto ready = core.init(c.block_count, c.rope_base, options.max_positions);
    if (!ready) return std::unexpected(std::move(ready.error()));
  }
  impl->file = std::move(file);
  return MoeModelWeights(std::move(impl));
}

MoeModelWeights::MoeModelWeights(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MoeModelWeights::MoeModelWeights(MoeModelWeights&&) noexcept = default;
MoeModelWeights& MoeModelWeights::operator=(MoeModelWeights&&) noexcept = default;
MoeModelWeights::~MoeModelWeights() = default;

const MoeConfig& MoeModelWeights::config() const { return impl_->cfg; }
void MoeModelWeights::clear_kv_cache() { impl_->core.cache.clear(); }
std::size_t MoeModelWeights::cached_positions() const { return impl_->core.cache.positions(); }

std::expected<std::vector<float>, std::string> MoeModelWeights::forward(std::span<const std::uint32_t> ids,
                                                                        std::size_t offset) {
  Impl& m = *impl_;
  decoder::Core& core = m.core;
  if (auto ok = core.check_feed(ids, offset); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = ids.size();
  core.begin(ids, offset);
  for (std::size_t l = 0; l < m.blocks.size(); ++l) {
    const Block& b = m.blocks[l];
    core.attention_block(b.attn, l, n, offset);
    if (m.cfg.expert_count == 0) {
      core.dense_ffn(b.ffn, n);
    } else {
      m.sparse_ffn(b, n);
    }
  }
  core.finish(n, offset + n, m.output_norm);
  std::vector<float> logits(m.cfg.vocab);
  matvec(*core.pool, m.output, core.xn.data(), logits.data());
  return logits;
}

}  // namespace qel::inference::backend
