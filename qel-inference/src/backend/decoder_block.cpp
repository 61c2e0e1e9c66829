#include "backend/decoder_block.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <utility>

namespace qel::inference::backend::decoder {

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

std::expected<void, std::string> check_heads(std::uint32_t heads, std::uint32_t kv_heads, std::uint32_t key_length) {
  if (heads == 0 || kv_heads == 0 || heads % kv_heads != 0) {
    return std::unexpected(fmt::format("{} attention heads cannot share {} key/value heads", heads, kv_heads));
  }
  if (key_length == 0 || key_length % 2 != 0) {
    return std::unexpected(fmt::format("key length {} is not a positive even number", key_length));
  }
  return {};
}

std::expected<AttentionWeights, std::string> read_attention(const GgufFile& f, const std::string& prefix,
                                                            const Shape& s) {
  const std::size_t qdim = s.heads * s.head_dim, kvdim = s.kv_heads * s.head_dim;
  AttentionWeights b;
  QEL_TRY(b.q, read_matrix(f, prefix + ".attn_q.weight", qdim, s.hidden));
  QEL_TRY(b.k, read_matrix(f, prefix + ".attn_k.weight", kvdim, s.hidden));
  QEL_TRY(b.v, read_matrix(f, prefix + ".attn_v.weight", kvdim, s.hidden));
  QEL_TRY(b.o, read_matrix(f, prefix + ".attn_output.weight", s.hidden, qdim));
  QEL_TRY(b.q_norm, read_norm(f, prefix + ".attn_q_norm.weight", s.head_dim));
  QEL_TRY(b.k_norm, read_norm(f, prefix + ".attn_k_norm.weight", s.head_dim));
  QEL_TRY(b.attn_norm, read_norm(f, prefix + ".attn_norm.weight", s.hidden));
  QEL_TRY(b.ffn_norm, read_norm(f, prefix + ".ffn_norm.weight", s.hidden));
  return b;
}

std::expected<FeedForward, std::string> read_feed_forward(const GgufFile& f, const std::string& prefix,
                                                          std::size_t hidden, std::size_t& ffn_length) {
  FeedForward ff;
  QEL_TRY(ff.gate, read_matrix(f, prefix + ".ffn_gate.weight", ffn_length, hidden));
  if (ffn_length == 0) ffn_length = ff.gate.rows;
  QEL_TRY(ff.up, read_matrix(f, prefix + ".ffn_up.weight", ffn_length, hidden));
  QEL_TRY(ff.down, read_matrix(f, prefix + ".ffn_down.weight", hidden, ffn_length));
  return ff;
}

std::expected<void, std::string> Core::init(std::size_t block_count, float rope_base, std::size_t max_positions) {
  blocks = block_count;
  const std::size_t hd = shape.head_dim;
  // Without blocks no position is rotated; the key length is then not backed
  // by any tensor and must not size anything.
  const std::size_t half = block_count == 0 ? 0 : hd / 2;
  inv_freq.resize(half);
  for (std::size_t j = 0; j < half; ++j) {
    const double b = std::pow(static_cast<double>(rope_base), static_cast<double>(2 * j) / static_cast<double>(hd));
    inv_freq[j] = 1.0f / static_cast<float>(b);
  }
  const std::size_t cap =
      max_positions != 0 ? std::min<std::size_t>(max_positions, shape.context_length) : shape.context_length;
  QEL_TRY(cache, KvCache::create(block_count, shape.kv_heads, hd, cap));
  return {};
}

std::expected<void, std::string> Core::check_feed(std::span<const std::uint32_t> ids, std::size_t offset) const {
  const std::size_t n = ids.size();
  if (n == 0) return std::unexpected(std::string("no token ids to feed"));
  if (offset > cache.positions()) {
    return std::unexpected(fmt::format("offset {} skips positions: the cache holds {}", offset, cache.positions()));
  }
  const std::size_t end = offset + n;
  if (end > shape.context_length) {
    return std::unexpected(fmt::format("position {} is beyond the context length {}", end - 1, shape.context_length));
  }
  if (end > cache.capacity()) {
    return std::unexpected(
        fmt::format("position {} is beyond the {} positions of the key/value cache", end - 1, cache.capacity()));
  }
  for (const std::uint32_t id : ids) {
    if (id >= embd.rows) {
      return std::unexpected(fmt::format("token id {} is outside the vocabulary of {}", id, embd.rows));
    }
  }
  return {};
}

void Core::begin(std::span<const std::uint32_t> ids, std::size_t offset, std::span<const std::size_t> first) {
  const std::size_t n = ids.size(), hidden = shape.hidden, half = inv_freq.size();
  // Head sizes are backed by tensors only when there are blocks.
  const std::size_t qdim = blocks == 0 ? 0 : shape.heads * shape.head_dim;
  const std::size_t kvdim = blocks == 0 ? 0 : shape.kv_heads * shape.head_dim;
  auto fit = [](std::vector<float>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
  };
  fit(x, n * hidden);
  fit(xn, n * hidden);
  fit(q, n * qdim);
  fit(k, n * kvdim);
  fit(v, n * kvdim);
  fit(att, n * qdim);
  fit(rope_cos, n * half);
  fit(rope_sin, n * half);

  pool->parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      dequantize_row(embd, ids[i], x.data() + i * hidden);
      const float t = static_cast<float>(first.empty() ? offset + i : i - first[i]);
      for (std::size_t j = 0; j < half; ++j) {
        const float a = t * inv_freq[j];
        rope_cos[i * half + j] = std::cos(a);
        rope_sin[i * half + j] = std::sin(a);
      }
    }
  });
}

void Core::rows_norm(const float* in, const std::vector<float>& w, float* out, std::size_t n, std::size_t width) {
  const Kernels& kk = kernels();
  pool->parallel_for(n, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) kk.rms_norm(in + i * width, w.data(), out + i * width, width, shape.rms_eps);
  });
}

void Core::add_product(const QMatrix& m, const float* in, std::size_t n, float* x_rows) {
  acts.reset(in, n, m.cols, m.cols);
  acts.prepare(activation_format(m.type), *pool);
  const MatmulJob job{&m, &acts, x_rows, m.rows, true};
  matmul(*pool, std::span(&job, 1));
}

void Core::attention_block(const AttentionWeights& b, std::size_t l, std::size_t n, std::size_t offset,
                           std::span<const std::size_t> first) {
  const Kernels& kk = kernels();
  const std::size_t hidden = shape.hidden, hd = shape.head_dim, half = inv_freq.size();
  const std::size_t heads = shape.heads, kvh = shape.kv_heads;
  const std::size_t qdim = heads * hd, kvdim = kvh * hd;
  const float eps = shape.rms_eps;

  rows_norm(x.data(), b.attn_norm, xn.data(), n, hidden);
  acts.reset(xn.data(), n, hidden, hidden);
  for (const QMatrix* w : {&b.q, &b.k, &b.v}) acts.prepare(activation_format(w->type), *pool);
  const MatmulJob qkv[] = {
      {&b.q, &acts, q.data(), qdim}, {&b.k, &acts, k.data(), kvdim}, {&b.v, &acts, v.data(), kvdim}};
  matmul(*pool, qkv);
  pool->parallel_for(n, 4, [&](std::size_t rb, std::size_t re) {
    for (std::size_t i = rb; i < re; ++i) {
      const float* cs = rope_cos.data() + i * half;
      const float* sn = rope_sin.data() + i * half;
      for (std::size_t h = 0; h < heads; ++h) {
        float* qh = q.data() + i * qdim + h * hd;
        kk.rms_norm(qh, b.q_norm.data(), qh, hd, eps);
        kk.rope(qh, cs, sn, half);
      }
      for (std::size_t h = 0; h < kvh; ++h) {
        float* kh = k.data() + i * kvdim + h * hd;
        kk.rms_norm(kh, b.k_norm.data(), kh, hd, eps);
        kk.rope(kh, cs, sn, half);
        std::copy(kh, kh + hd, cache.keys(l, h) + (offset + i) * hd);
        const float* vh = v.data() + i * kvdim + h * hd;
        std::copy(vh, vh + hd, cache.values(l, h) + (offset + i) * hd);
      }
    }
  });
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
  attention(*pool, {heads, kvh, hd}, cache, l, q.data(), qdim, n, offset, scale, att.data(), qdim, kk, first);
  add_product(b.o, att.data(), n, x.data());

  rows_norm(x.data(), b.ffn_norm, xn.data(), n, hidden);
}

void Core::dense_ffn(const FeedForward& f, std::size_t n) {
  const std::size_t ffn = f.gate.rows, hidden = shape.hidden;
  if (g.size() < n * ffn) g.resize(n * ffn);
  if (u.size() < n * ffn) u.resize(n * ffn);
  acts.reset(xn.data(), n, hidden, hidden);
  for (const QMatrix* w : {&f.gate, &f.up}) acts.prepare(activation_format(w->type), *pool);
  const MatmulJob gu[] = {{&f.gate, &acts, g.data(), ffn}, {&f.up, &acts, u.data(), ffn}};
  matmul(*pool, gu);
  const Kernels& kk = kernels();
  pool->parallel_for(n, 8, [&](std::size_t rb, std::size_t re) {
    for (std::size_t i = rb; i < re; ++i) kk.silu_mul(g.data() + i * ffn, u.data() + i * ffn, ffn);
  });
  add_product(f.down, g.data(), n, x.data());
}

void Core::finish(std::size_t n, std::size_t end, const std::vector<float>& output_norm) {
  cache.set_positions(end);
  kernels().rms_norm(x.data() + (n - 1) * shape.hidden, output_norm.data(), xn.data(), shape.hidden, shape.rms_eps);
}

}  // namespace qel::inference::backend::decoder
