#include "qel/inference/backend/matmul.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "qel/inference/backend/gemm.hpp"
#include "qel/inference/backend/gguf.hpp"

namespace qel::inference::backend {
namespace {

// Activation rows handled together while one weight row is in cache.
constexpr std::size_t kTokenTile = 32;

// Entry (t, r) of job j's output.
inline void put(const MatmulJob& j, std::size_t t, std::size_t r, float v) {
  float& dst = j.y[t * j.ldy + r];
  dst = j.add ? dst + v : v;
}

// Whether job j runs on the tiled matrix-matrix kernels of set g.
bool use_gemm(const MatmulJob& j, const GemmKernels& g) {
  return j.x->n() >= kGemmMinRows && (j.w->type == GgmlType::kQ8_0 || j.w->type == GgmlType::kF16 ||
                                      (g.k_quant != nullptr && gemm_k_quant(j.w->type)));
}

// The packed Q8 activations of a matmul call, one buffer per distinct input;
// kept per thread so that repeated products reuse their memory.
struct PackedInputs {
  std::vector<const Activations*> inputs;
  std::vector<std::vector<std::byte>> bytes;

  const std::byte* find(const Activations* a) const {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i] == a) return bytes[i].data();
    }
    return nullptr;
  }
};

}  // namespace

std::expected<QMatrix, std::string> QMatrix::view(GgmlType type, std::span<const std::byte> bytes, std::size_t rows,
                                                  std::size_t cols) {
  const auto traits = type_traits(static_cast<std::uint32_t>(type));
  if (!traits || !has_dot_kernel(type)) {
    return std::unexpected(fmt::format("type {} cannot be multiplied", traits ? traits->name : "unknown"));
  }
  if (cols == 0 || cols % traits->block_elems != 0) {
    return std::unexpected(
        fmt::format("{} columns is not a multiple of the {} block size {}", cols, traits->name, traits->block_elems));
  }
  const std::size_t row_bytes = cols / traits->block_elems * traits->block_bytes;
  if (bytes.size() % row_bytes != 0 || bytes.size() / row_bytes != rows) {
    return std::unexpected(fmt::format("{} bytes do not hold {} rows of {} {} elements", bytes.size(), rows, cols,
                                       traits->name));
  }
  // Rows need no alignment: the kernels read blocks with unaligned loads.
  QMatrix m;
  m.type = type;
  m.data = bytes.data();
  m.rows = rows;
  m.cols = cols;
  m.row_bytes = row_bytes;
  return m;
}

std::expected<QMatrix, std::string> QMatrix::from_gguf(const GgufFile& file, std::string_view name) {
  const GgufTensorInfo* info = file.find_tensor(name);
  if (info == nullptr) return std::unexpected(fmt::format("cannot find tensor {}", name));
  if (info->dims.size() != 2) {
    return std::unexpected(fmt::format("tensor {} has {} dimensions, expected 2", name, info->dims.size()));
  }
  auto m = view(info->type, file.tensor_bytes(*info), info->dims[1], info->dims[0]);
  if (!m) return std::unexpected(fmt::format("tensor {}: {}", name, m.error()));
  return m;
}

void dequantize_row(const QMatrix& m, std::size_t r, float* out) {
  // Cannot fail: the view checked the type and the row size.
  (void)dequantize(m.type, std::span(m.row(r), m.row_bytes), std::span(out, m.cols));
}

void Activations::reset(const float* x, std::size_t n, std::size_t cols, std::size_t ld) {
  x_ = x;
  n_ = n;
  cols_ = cols;
  ld_ = ld;
  has_q8_ = has_q8k_ = false;
}

void Activations::prepare(ActFormat f, ComputePool& pool, const Kernels& k) {
  if (f == ActFormat::kF32) return;
  bool& has = f == ActFormat::kQ8 ? has_q8_ : has_q8k_;
  if (has) return;
  std::vector<std::byte>& buf = f == ActFormat::kQ8 ? q8_ : q8k_;
  const std::size_t rb = act_row_bytes(f, cols_);
  if (buf.size() < rb * n_) buf.resize(rb * n_);
  auto body = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) quantize_row(k, f, x_ + i * ld_, buf.data() + i * rb, cols_);
  };
  if (n_ >= 16) {
    pool.parallel_for(n_, 4, body);
  } else {
    body(0, n_);
  }
  has = true;
}

const void* Activations::row(ActFormat f, std::size_t i) const {
  switch (f) {
    case ActFormat::kQ8: return q8_.data() + i * act_row_bytes(f, cols_);
    case ActFormat::kQ8K: return q8k_.data() + i * act_row_bytes(f, cols_);
    case ActFormat::kF32: break;
  }
  return x_ + i * ld_;
}

void matmul(ComputePool& pool, std::span<const MatmulJob> jobs, const Kernels& k) {
  std::size_t total = 0;
  const GemmKernels& gk = gemm_kernels_for(k);
  thread_local PackedInputs packed_here;
  // The workers see their own thread_local: they reach this thread's through the reference.
  PackedInputs& packed = packed_here;
  packed.inputs.clear();
  bool any_gemm = false;
  for (const auto& j : jobs) {
    total += j.w->rows;
    any_gemm = any_gemm || use_gemm(j, gk);
    if (use_gemm(j, gk) && j.w->type == GgmlType::kQ8_0 && packed.find(j.x) == nullptr) {
      const std::size_t i = packed.inputs.size();
      packed.inputs.push_back(j.x);
      if (packed.bytes.size() <= i) packed.bytes.emplace_back();
      std::vector<std::byte>& buf = packed.bytes[i];
      const std::size_t n = j.x->n(), cols = j.w->cols;
      buf.resize(gemm_packed_q8_bytes(n, cols));
      const auto* rows = static_cast<const std::byte*>(j.x->row(ActFormat::kQ8, 0));
      const std::size_t rb = act_row_bytes(ActFormat::kQ8, cols);
      // Groups pack independently: many rows are packed on the pool.
      const std::size_t groups = (n + kGemmGroup - 1) / kGemmGroup;
      const std::size_t group_bytes = gemm_packed_q8_bytes(kGemmGroup, cols);
      auto pack = [&](std::size_t gb, std::size_t ge) {
        const std::size_t t0 = gb * kGemmGroup, t1 = std::min(n, ge * kGemmGroup);
        gk.pack_q8(rows + t0 * rb, rb, t1 - t0, cols, buf.data() + gb * group_bytes);
      };
      if (n >= 64) {
        pool.parallel_for(groups, 4, pack);
      } else {
        pack(0, groups);
      }
    }
  }
  // Chunks small enough to balance eight threads on a decode step, larger when
  // each weight row meets many activation rows.
  std::size_t grain = std::max<std::size_t>(4, std::min<std::size_t>(64, total / (pool.size() * 8 + 1)));
  // Whole tiles of the matrix-matrix kernels (8 rows for Q8_0 and the k-quants, 16 for F16).
  if (any_gemm) grain = (grain + 15) / 16 * 16;
  pool.parallel_for(total, grain, [&](std::size_t begin, std::size_t end) {
    std::size_t base = 0;
    for (const auto& j : jobs) {
      const std::size_t rows = j.w->rows;
      const std::size_t b = std::max(begin, base), e = std::min(end, base + rows);
      if (b < e && use_gemm(j, gk)) {
        const std::size_t r0 = b - base;
        if (gemm_k_quant(j.w->type)) {
          const auto* acts = static_cast<const std::byte*>(j.x->row(ActFormat::kQ8K, 0));
          gk.k_quant(j.w->type, j.w->cols, j.w->row(r0), j.w->row_bytes, e - b, acts,
                     act_row_bytes(ActFormat::kQ8K, j.w->cols), j.x->n(), j.y + r0, j.ldy, j.add);
        } else if (j.w->type == GgmlType::kQ8_0) {
          gk.q8_0(j.w->cols, j.w->row(r0), j.w->row_bytes, e - b, packed.find(j.x), j.x->n(), j.y + r0, j.ldy, j.add);
        } else {
          const auto* x = static_cast<const float*>(j.x->row(ActFormat::kF32, 0));
          gk.f16(j.w->cols, j.w->row(r0), j.w->row_bytes, e - b, x, j.x->ld(), j.x->n(), j.y + r0, j.ldy, j.add);
        }
      } else if (b < e) {
        const DotFn dot = dot_kernel(k, j.w->type);
        const DotRowsFn rows_fn = dot_rows_kernel(k, j.w->type);
        const ActFormat f = activation_format(j.w->type);
        const std::size_t n = j.x->n(), cols = j.w->cols;
        for (std::size_t t0 = 0; t0 < n; t0 += kTokenTile) {
          const std::size_t t1 = std::min(n, t0 + kTokenTile);
          const void* acts[kTokenTile];
          for (std::size_t t = t0; t < t1; ++t) acts[t - t0] = j.x->row(f, t);
          float out[kTokenTile];
          for (std::size_t r = b - base; r < e - base; ++r) {
            const std::byte* wr = j.w->row(r);
            if (rows_fn != nullptr && t1 - t0 > 1) {
              rows_fn(cols, wr, acts, t1 - t0, out);
              for (std::size_t t = t0; t < t1; ++t) put(j, t, r, out[t - t0]);
            } else {
              for (std::size_t t = t0; t < t1; ++t) put(j, t, r, dot(cols, wr, acts[t - t0]));
            }
          }
        }
      }
      base += rows;
      if (base >= end) break;
    }
  });
}

void matvec(ComputePool& pool, const QMatrix& w, const float* x, float* y, const Kernels& k) {
  Activations a;
  a.reset(x, 1, w.cols, w.cols);
  a.prepare(activation_format(w.type), pool, k);
  const MatmulJob job{&w, &a, y, 0};
  matmul(pool, std::span(&job, 1), k);
}

}  // namespace qel::inference::backend
