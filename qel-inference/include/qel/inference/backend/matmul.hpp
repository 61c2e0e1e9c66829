#pragma once
// Quantized matrix products of the CPU network: y = x·Wᵀ with W kept in its
// file type (a QMatrix viewing the GGUF bytes read at load) and x a few rows of F32
// activations, quantized once per product input into the format W's dot
// kernel wants (Activations). matvec is the one-row case of decoding; matmul
// runs several products at once (the q/k/v projections, gate and up) as one
// pool job, so a decode step pays one dispatch for them. Products of Q8_0,
// F16, Q4_K and Q6_K weights with several activation rows (prefill) run on the
// tiled kernels of gemm.hpp.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/backend/compute_pool.hpp"
#include "qel/inference/backend/kernels.hpp"
#include "qel/inference/backend/quant.hpp"

namespace qel::inference::backend {

class GgufFile;

// A read-only view of a 2-D tensor: rows × cols elements of type, row r at
// data + r·row_bytes. Does not own the bytes (they live in the GgufFile).
struct QMatrix {
  GgmlType type = GgmlType::kF32;
  const std::byte* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t row_bytes = 0;

  const std::byte* row(std::size_t r) const { return data + r * row_bytes; }

  // A view over raw bytes; checks that the type has a dot kernel, that cols
  // is a whole number of blocks and that bytes holds exactly rows rows.
  static std::expected<QMatrix, std::string> view(GgmlType type, std::span<const std::byte> bytes, std::size_t rows,
                                                  std::size_t cols);
  // The named 2-D tensor of the file (GGUF dims: cols innermost, then rows).
  // Errors: "cannot find tensor {name}", "tensor {name} has {k} dimensions,
  // expected 2", "tensor {name} of type {t} cannot be multiplied", ...
  static std::expected<QMatrix, std::string> from_gguf(const GgufFile& file, std::string_view name);
};

// Row r of m dequantized to F32 (m.cols floats at out).
void dequantize_row(const QMatrix& m, std::size_t r, float* out);

// Activation rows (n rows of cols floats, row stride ld) with their quantized
// forms made on demand, one per format, reused by every product that takes the
// same input. Not thread-safe: prepare the formats before the products run.
class Activations {
 public:
  void reset(const float* x, std::size_t n, std::size_t cols, std::size_t ld);
  // Makes the rows in format f (no-op if already made); uses pool for many rows.
  void prepare(ActFormat f, ComputePool& pool, const Kernels& k = kernels());
  // Row i in format f (after prepare(f)).
  const void* row(ActFormat f, std::size_t i) const;
  std::size_t n() const { return n_; }
  std::size_t cols() const { return cols_; }
  // Floats between the starts of consecutive F32 rows.
  std::size_t ld() const { return ld_; }

 private:
  const float* x_ = nullptr;
  std::size_t n_ = 0, cols_ = 0, ld_ = 0;
  std::vector<std::byte> q8_, q8k_;
  bool has_q8_ = false, has_q8k_ = false;
};

// One product of a job list: y[t·ldy + r] = dot(W row r, x row t) for all
// rows r of w and all rows t of x; with add, y[t·ldy + r] += that (a residual
// stream updated in place).
struct MatmulJob {
  const QMatrix* w;
  const Activations* x;
  float* y;
  std::size_t ldy;
  bool add = false;
};

// Runs the jobs on the pool (their weight rows split over the threads). Every
// job's x must have been prepared in activation_format(w->type) and have
// w->cols columns (checked by the caller when the network is built).
void matmul(ComputePool& pool, std::span<const MatmulJob> jobs, const Kernels& k = kernels());

// y = W·x for one F32 vector x (w.cols) into y (w.rows), quantizing x itself.
void matvec(ComputePool& pool, const QMatrix& w, const float* x, float* y, const Kernels& k = kernels());

}  // namespace qel::inference::backend
