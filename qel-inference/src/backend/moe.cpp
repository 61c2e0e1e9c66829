#include "qel/inference/backend/moe.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <utility>

#include "qel/inference/backend/attention.hpp"
#include "qel/inference/backend/matmul.hpp"

namespace qel::inference::backend {
namespace {

// The experts of one block: expert e's gate/up/down matrices are views into
// the packed tensors' bytes, quantized as stored.
struct Experts {
  std::vector<float> router;  // router_width rows of hidden floats
  std::vector<QMatrix> gate, up, down;
};

struct Block {
  QMatrix q, k, v, o;
  std::vector<float> q_norm, k_norm, attn_norm, ffn_norm;
  QMatrix gate, up, down;  // dense blocks only
  Experts experts;         // sparse blocks only
};

std::expected<std::vector<float>, std::string> read_norm(const GgufFile& f, const std::string& name, std::size_t n) {
  const GgufTensorInfo* info = f.find_tensor(name);
  if (info == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", name));
  if (info->n_elements != n) {
    return std::unexpected(fmt::format("tensor {} has {} elements, expected {}", name, info->n_elements, n));
  }
  return f.read_f32(name);
}

std::expected<QMatrix, std::string> read_matrix(const GgufFile& f, const std::string& name, std::size_t rows,
                                                std::size_t cols) {
  auto m = QMatrix::from_gguf(f, name);
  if (!m) return m;
  if ((rows != 0 && m->rows != rows) || m->cols != cols) {
    return std::unexpected(fmt::format("tensor {} has shape ({}, {}), expected ({}, {})", name, m->rows, m->cols,
                                       rows == 0 ? std::string("any") : std::to_string(rows), cols));
  }
  return m;
}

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

#define QEL_TRY(dest, expr)                                                         \
  do {                                                                              \
    auto qel_try_result = (expr);                                                   \
    if (!qel_try_result) return std::unexpected(std::move(qel_try_result.error())); \
    dest = std::move(*qel_try_result);                                              \
  } while (0)

}  // namespace

struct MoeModelWeights::Impl {
  std::shared_ptr<const GgufFile> file;  // owns the mapping every QMatrix views
  ComputePool* pool = nullptr;
  MoeConfig cfg;
  QMatrix embd, output;
  std::vector<float> output_norm;
  std::vector<Block> blocks;
  std::vector<float> inv_freq;
  KvCache cache;

  // Scratch of the last forward.
  std::vector<float> x, xn, q, k, v, att, tmp, g, u, rope_cos, rope_sin;
  std::vector<float> probs, moe_in, moe_out, mix;
  std::vector<std::uint32_t> chosen, order;
  std::vector<float> weight;
  std::vector<std::size_t> entry_row, expert_begin, expert_fill;
  Activations acts;
  std::vector<Activations> expert_acts;

  void rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n, std::size_t width);
  void add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows);
  void dense_ffn(const Block& b, std::size_t n);
  void sparse_ffn(const Block& b, std::size_t n);
};

void MoeModelWeights::Impl::rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n,
                                      std::size_t width) {
  const Kernels& kk = kernels();
  pool->parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) kk.rms_norm(in + i * width, w.data(), out + i * width, width, cfg.rms_eps);
  });
}

// x_rows (n × m.rows) += in·mᵀ.
void MoeModelWeights::Impl::add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows) {
  acts.reset(in, n, m.cols, m.cols);
  acts.prepare(activation_format(m.type), *pool);
  if (tmp.size() < n * m.rows) tmp.resize(n * m.rows);
  const MatmulJob job{&m, &acts, tmp.data(), m.rows};
  matmul(*pool, std::span(&job, 1));
  const Kernels& kk = kernels();
  for (std::size_t i = 0; i < n; ++i) kk.axpy(1.0f, tmp.data() + i * m.rows, x_rows + i * m.rows, m.rows);
}

// x += (SiLU(xn·gateᵀ) ⊙ xn·upᵀ)·downᵀ.
void MoeModelWeights::Impl::dense_ffn(const Block& b, std::size_t n) {
  const std::size_t ffn = cfg.ffn_length, hidden = cfg.embedding_length;
  if (g.size() < n * ffn) g.resize(n * ffn);
  if (u.size() < n * ffn) u.resize(n * ffn);
  acts.reset(xn.data(), n, hidden, hidden);
  for (const QMatrix* w : {&b.gate, &b.up}) acts.prepare(activation_format(w->type), *pool);
  const MatmulJob gu[] = {{&b.gate, &acts, g.data(), ffn}, {&b.up, &acts, u.data(), ffn}};
  matmul(*pool, gu);
  const Kernels& kk = kernels();
  pool->parallel_for(n, 8, [&](std::size_t rb, std::size_t re) {
    for (std::size_t i = rb; i < re; ++i) kk.silu_mul(g.data() + i * ffn, u.data() + i * ffn, ffn);
  });
  add_product(b.down, g.data(), n, x.data());
}

// x += Σ over each position's chosen experts, in its chosen order, of w·expert(xn).
void MoeModelWeights::Impl::sparse_ffn(const Block& b, std::size_t n) {
  const Kernels& kk = kernels();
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
  QEL_TRY(c.head_count, f.get_u32("qwen3moe.attention.head_count"));
  QEL_TRY(c.head_count_kv, f.get_u32("qwen3moe.attention.head_count_kv"));
  QEL_TRY(c.key_length, f.get_u32("qwen3moe.attention.key_length"));
  QEL_TRY(c.block_count, f.get_u32("qwen3moe.block_count"));
  QEL_TRY(c.embedding_length, f.get_u32("qwen3moe.embedding_length"));
  QEL_TRY(c.rms_eps, f.get_f32("qwen3moe.attention.layer_norm_rms_epsilon"));
  QEL_TRY(c.context_length, f.get_u32("qwen3moe.context_length"));
  QEL_TRY(c.rope_base, f.get_f32("qwen3moe.rope.freq_base"));
  QEL_TRY(c.expert_count, f.get_u32("qwen3moe.expert_count"));
  QEL_TRY(c.expert_used_count, f.get_u32("qwen3moe.expert_used_count"));
  if (c.head_count == 0 || c.head_count_kv == 0 || c.head_count % c.head_count_kv != 0) {
    return std::unexpected(fmt::format("{} attention heads cannot share {} key/value heads", c.head_count,
                                       c.head_count_kv));
  }
  if (c.key_length == 0 || c.key_length % 2 != 0) {
    return std::unexpected(fmt::format("key length {} is not a positive even number", c.key_length));
  }
  const std::size_t hidden = c.embedding_length;
  const std::size_t hd = c.key_length;
  const std::size_t qdim = std::size_t{c.head_count} * hd, kvdim = std::size_t{c.head_count_kv} * hd;

  QEL_TRY(impl->embd, read_matrix(f, "token_embd.weight", 0, hidden));
  if (auto out = read_matrix(f, "output.weight", 0, hidden)) {
    impl->output = *out;
  } else {
    impl->output = impl->embd;  // tied: the embedding table doubles as the output matrix
  }
  c.vocab = impl->output.rows;
  QEL_TRY(impl->output_norm, read_norm(f, "output_norm.weight", hidden));

  impl->blocks.reserve(std::min<std::size_t>(c.block_count, f.tensors().size() / 11));
  for (std::uint32_t i = 0; i < c.block_count; ++i) {
    Block& b = impl->blocks.emplace_back();
    const std::string p = fmt::format("blk.{}", i);
    QEL_TRY(b.q, read_matrix(f, p + ".attn_q.weight", qdim, hidden));
    QEL_TRY(b.k, read_matrix(f, p + ".attn_k.weight", kvdim, hidden));
    QEL_TRY(b.v, read_matrix(f, p + ".attn_v.weight", kvdim, hidden));
    QEL_TRY(b.o, read_matrix(f, p + ".attn_output.weight", hidden, qdim));
    QEL_TRY(b.q_norm, read_norm(f, p + ".attn_q_norm.weight", hd));
    QEL_TRY(b.k_norm, read_norm(f, p + ".attn_k_norm.weight", hd));
    QEL_TRY(b.attn_norm, read_norm(f, p + ".attn_norm.weight", hidden));
    QEL_TRY(b.ffn_norm, read_norm(f, p + ".ffn_norm.weight", hidden));
    if (c.expert_count == 0) {
      QEL_TRY(b.gate, read_matrix(f, p + ".ffn_gate.weight", i == 0 ? 0 : c.ffn_length, hidden));
      if (i == 0) c.ffn_length = b.gate.rows;
      QEL_TRY(b.up, read_matrix(f, p + ".ffn_up.weight", c.ffn_length, hidden));
      QEL_TRY(b.down, read_matrix(f, p + ".ffn_down.weight", hidden, c.ffn_length));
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

  const std::size_t half = c.block_count == 0 ? 0 : hd / 2;
  impl->inv_freq.resize(half);
  for (std::size_t j = 0; j < half; ++j) {
    const double b = std::pow(static_cast<double>(c.rope_base), static_cast<double>(2 * j) / static_cast<double>(hd));
    impl->inv_freq[j] = 1.0f / static_cast<float>(b);
  }
  const std::size_t cap = options.max_positions != 0 ? std::min<std::size_t>(options.max_positions, c.context_length)
                                                     : c.context_length;
  QEL_TRY(impl->cache, KvCache::create(c.block_count, c.head_count_kv, hd, cap));
  impl->pool = options.pool != nullptr ? options.pool : &ComputePool::shared();
  impl->file = std::move(file);
  return MoeModelWeights(std::move(impl));
}

MoeModelWeights::MoeModelWeights(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MoeModelWeights::MoeModelWeights(MoeModelWeights&&) noexcept = default;
MoeModelWeights& MoeModelWeights::operator=(MoeModelWeights&&) noexcept = default;
MoeModelWeights::~MoeModelWeights() = default;

const MoeConfig& MoeModelWeights::config() const { return impl_->cfg; }
void MoeModelWeights::clear_kv_cache() { impl_->cache.clear(); }
std::size_t MoeModelWeights::cached_positions() const { return impl_->cache.positions(); }

std::expected<std::vector<float>, std::string> MoeModelWeights::forward(std::span<const std::uint32_t> ids,
                                                                        std::size_t offset) {
  Impl& m = *impl_;
  const MoeConfig& c = m.cfg;
  const std::size_t n = ids.size();
  if (n == 0) return std::unexpected(std::string("no token ids to feed"));
  if (offset > m.cache.positions()) {
    return std::unexpected(
        fmt::format("offset {} skips positions: the cache holds {}", offset, m.cache.positions()));
  }
  const std::size_t end = offset + n;
  if (end > c.context_length) {
    return std::unexpected(fmt::format("position {} is beyond the context length {}", end - 1, c.context_length));
  }
  if (end > m.cache.capacity()) {
    return std::unexpected(
        fmt::format("position {} is beyond the {} positions of the key/value cache", end - 1, m.cache.capacity()));
  }
  for (const std::uint32_t id : ids) {
    if (id >= m.embd.rows) {
      return std::unexpected(fmt::format("token id {} is outside the vocabulary of {}", id, m.embd.rows));
    }
  }

  const Kernels& kk = kernels();
  ComputePool& pool = *m.pool;
  const std::size_t hidden = c.embedding_length, hd = c.key_length, half = m.inv_freq.size();
  const std::size_t heads = c.head_count, kvh = c.head_count_kv;
  const std::size_t qdim = m.blocks.empty() ? 0 : heads * hd, kvdim = m.blocks.empty() ? 0 : kvh * hd;
  auto fit = [](std::vector<float>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
  };
  fit(m.x, n * hidden);
  fit(m.xn, n * hidden);
  fit(m.q, n * qdim);
  fit(m.k, n * kvdim);
  fit(m.v, n * kvdim);
  fit(m.att, n * qdim);
  fit(m.rope_cos, n * half);
  fit(m.rope_sin, n * half);

  pool.parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      dequantize_row(m.embd, ids[i], m.x.data() + i * hidden);
      const float t = static_cast<float>(offset + i);
      for (std::size_t j = 0; j < half; ++j) {
        const float a = t * m.inv_freq[j];
        m.rope_cos[i * half + j] = std::cos(a);
        m.rope_sin[i * half + j] = std::sin(a);
      }
    }
  });

  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  for (std::size_t l = 0; l < m.blocks.size(); ++l) {
    const Block& b = m.blocks[l];
    m.rows_norm(m.x.data(), b.attn_norm, m.xn.data(), n, hidden);
    m.acts.reset(m.xn.data(), n, hidden, hidden);
    for (const QMatrix* w : {&b.q, &b.k, &b.v}) m.acts.prepare(activation_format(w->type), pool);
    const MatmulJob qkv[] = {{&b.q, &m.acts, m.q.data(), qdim},
                             {&b.k, &m.acts, m.k.data(), kvdim},
                             {&b.v, &m.acts, m.v.data(), kvdim}};
    matmul(pool, qkv);
    pool.parallel_for(n, 4, [&](std::size_t rb, std::size_t re) {
      for (std::size_t i = rb; i < re; ++i) {
        const float* cs = m.rope_cos.data() + i * half;
        const float* sn = m.rope_sin.data() + i * half;
        for (std::size_t h = 0; h < heads; ++h) {
          float* qh = m.q.data() + i * qdim + h * hd;
          kk.rms_norm(qh, b.q_norm.data(), qh, hd, c.rms_eps);
          kk.rope(qh, cs, sn, half);
        }
        for (std::size_t h = 0; h < kvh; ++h) {
          float* kh = m.k.data() + i * kvdim + h * hd;
          kk.rms_norm(kh, b.k_norm.data(), kh, hd, c.rms_eps);
          kk.rope(kh, cs, sn, half);
          std::copy(kh, kh + hd, m.cache.keys(l, h) + (offset + i) * hd);
          const float* vh = m.v.data() + i * kvdim + h * hd;
          std::copy(vh, vh + hd, m.cache.values(l, h) + (offset + i) * hd);
        }
      }
    });
    attention(pool, {heads, kvh, hd}, m.cache, l, m.q.data(), qdim, n, offset, scale, m.att.data(), qdim, kk);
    m.add_product(b.o, m.att.data(), n, m.x.data());

    m.rows_norm(m.x.data(), b.ffn_norm, m.xn.data(), n, hidden);
    if (c.expert_count == 0) {
      m.dense_ffn(b, n);
    } else {
      m.sparse_ffn(b, n);
    }
  }
  m.cache.set_positions(end);

  float* last = m.xn.data();
  kk.rms_norm(m.x.data() + (n - 1) * hidden, m.output_norm.data(), last, hidden, c.rms_eps);
  std::vector<float> logits(c.vocab);
  matvec(pool, m.output, last, logits.data());
  return logits;
}

}  // namespace qel::inference::backend
