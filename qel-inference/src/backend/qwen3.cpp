#include "qel/inference/backend/qwen3.hpp"

#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace qel::inference::backend {
namespace {

struct Block {
  QMatrix q, k, v, o, gate, up, down;
  std::vector<float> q_norm, k_norm, attn_norm, ffn_norm;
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

// Assigns the value of an expected to dest, or returns its error.
#define QEL_TRY(dest, expr)                                                  \
  do {                                                                       \
    auto qel_try_result = (expr);                                            \
    if (!qel_try_result) return std::unexpected(std::move(qel_try_result.error())); \
    dest = std::move(*qel_try_result);                                       \
  } while (0)

}  // namespace

struct Qwen3Model::Impl {
  std::shared_ptr<const GgufFile> file;  // owns the mapping every QMatrix views
  ComputePool* pool = nullptr;
  Qwen3Config cfg;
  QMatrix embd, output;
  std::vector<float> output_norm;
  std::vector<Block> blocks;
  std::vector<float> inv_freq;  // key_length / 2 rotary frequencies
  KvCache cache;

  // Scratch of the last forward, kept to avoid reallocating every step.
  std::vector<float> x, xn, q, k, v, att, tmp, g, u, rope_cos, rope_sin;
  Activations acts;

  // Runs the blocks over ids; the final-normed last state is left in xn.
  std::expected<void, std::string> run(std::span<const std::uint32_t> ids, std::size_t offset);

  void rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n, std::size_t width);
  void prepare(const QMatrix& m, const float* in, std::size_t n, std::size_t width);
  void add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows);
};

void Qwen3Model::Impl::rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n,
                                 std::size_t width) {
  const Kernels& kk = kernels();
  pool->parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) kk.rms_norm(in + i * width, w.data(), out + i * width, width, cfg.rms_eps);
  });
}

// x_rows (n × m.rows) += in·mᵀ.
void Qwen3Model::Impl::add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows) {
  acts.reset(in, n, m.cols, m.cols);
  acts.prepare(activation_format(m.type), *pool);
  if (tmp.size() < n * m.rows) tmp.resize(n * m.rows);
  const MatmulJob job{&m, &acts, tmp.data(), m.rows};
  matmul(*pool, std::span(&job, 1));
  const Kernels& kk = kernels();
  for (std::size_t i = 0; i < n; ++i) kk.axpy(1.0f, tmp.data() + i * m.rows, x_rows + i * m.rows, m.rows);
}

std::expected<Qwen3Model, std::string> Qwen3Model::from_gguf(std::shared_ptr<const GgufFile> file,
                                                             Qwen3Options options) {
  auto impl = std::make_unique<Impl>();
  const GgufFile& f = *file;
  Qwen3Config& c = impl->cfg;
  QEL_TRY(c.head_count, f.get_u32("qwen3.attention.head_count"));
  QEL_TRY(c.head_count_kv, f.get_u32("qwen3.attention.head_count_kv"));
  QEL_TRY(c.key_length, f.get_u32("qwen3.attention.key_length"));
  QEL_TRY(c.block_count, f.get_u32("qwen3.block_count"));
  QEL_TRY(c.embedding_length, f.get_u32("qwen3.embedding_length"));
  QEL_TRY(c.context_length, f.get_u32("qwen3.context_length"));
  QEL_TRY(c.rms_eps, f.get_f32("qwen3.attention.layer_norm_rms_epsilon"));
  QEL_TRY(c.rope_base, f.get_f32("qwen3.rope.freq_base"));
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
  if (!options.with_output) {
    impl->output = QMatrix{};
  } else if (f.find_tensor("output.weight") != nullptr) {
    QEL_TRY(impl->output, read_matrix(f, "output.weight", 0, hidden));
  } else {
    impl->output = impl->embd;
  }
  c.vocab = impl->output.rows;
  QEL_TRY(impl->output_norm, read_norm(f, "output_norm.weight", hidden));

  // Blocks are added as their tensors are found: a block count larger than the
  // file's tensors can back fails at the first missing tensor, never in an
  // allocation sized by the count.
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
    QEL_TRY(b.gate, read_matrix(f, p + ".ffn_gate.weight", i == 0 ? 0 : c.ffn_length, hidden));
    if (i == 0) c.ffn_length = b.gate.rows;
    QEL_TRY(b.up, read_matrix(f, p + ".ffn_up.weight", c.ffn_length, hidden));
    QEL_TRY(b.down, read_matrix(f, p + ".ffn_down.weight", hidden, c.ffn_length));
  }

  // Without blocks no position is rotated; key_length is then not backed by
  // any tensor and must not size anything.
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
  return Qwen3Model(std::move(impl));
}

Qwen3Model::Qwen3Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Qwen3Model::Qwen3Model(Qwen3Model&&) noexcept = default;
Qwen3Model& Qwen3Model::operator=(Qwen3Model&&) noexcept = default;
Qwen3Model::~Qwen3Model() = default;

const Qwen3Config& Qwen3Model::config() const { return impl_->cfg; }
void Qwen3Model::clear_kv_cache() { impl_->cache.clear(); }
std::size_t Qwen3Model::cached_positions() const { return impl_->cache.positions(); }

std::expected<std::vector<float>, std::string> Qwen3Model::forward(std::span<const std::uint32_t> ids,
                                                                   std::size_t offset) {
  Impl& m = *impl_;
  if (m.output.data == nullptr) return std::unexpected(std::string("this network has no output matrix"));
  auto ran = m.run(ids, offset);
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::vector<float> logits(m.cfg.vocab);
  matvec(*m.pool, m.output, m.xn.data(), logits.data());
  return logits;
}

std::expected<std::vector<float>, std::string> Qwen3Model::forward_hidden(std::span<const std::uint32_t> ids,
                                                                          std::size_t offset) {
  Impl& m = *impl_;
  auto ran = m.run(ids, offset);
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::vector<float>(m.xn.begin(), m.xn.begin() + m.cfg.embedding_length);
}

std::expected<void, std::string> Qwen3Model::Impl::run(std::span<const std::uint32_t> ids, std::size_t offset) {
  Impl& m = *this;
  const Qwen3Config& c = m.cfg;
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
  // Head sizes are backed by tensors only when there are blocks.
  const std::size_t qdim = m.blocks.empty() ? 0 : heads * hd, kvdim = m.blocks.empty() ? 0 : kvh * hd;
  const std::size_t ffn = c.ffn_length;
  auto fit = [](std::vector<float>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
  };
  fit(m.x, n * hidden);
  fit(m.xn, n * hidden);
  fit(m.q, n * qdim);
  fit(m.k, n * kvdim);
  fit(m.v, n * kvdim);
  fit(m.att, n * qdim);
  fit(m.g, n * ffn);
  fit(m.u, n * ffn);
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
    m.acts.reset(m.xn.data(), n, hidden, hidden);
    for (const QMatrix* w : {&b.gate, &b.up}) m.acts.prepare(activation_format(w->type), pool);
    const MatmulJob gu[] = {{&b.gate, &m.acts, m.g.data(), ffn}, {&b.up, &m.acts, m.u.data(), ffn}};
    matmul(pool, gu);
    pool.parallel_for(n, 8, [&](std::size_t rb, std::size_t re) {
      for (std::size_t i = rb; i < re; ++i) kk.silu_mul(m.g.data() + i * ffn, m.u.data() + i * ffn, ffn);
    });
    m.add_product(b.down, m.g.data(), n, m.x.data());
  }
  m.cache.set_positions(end);

  kk.rms_norm(m.x.data() + (n - 1) * hidden, m.output_norm.data(), m.xn.data(), hidden, c.rms_eps);
  return {};
}

}  // namespace qel::inference::backend
