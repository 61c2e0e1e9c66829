/*
 * Scales float vectors to unit length and takes dot products, with fallback results instead of
 * errors.
 */
#include "qel/ir/vector_ops.hpp"

#include <cmath>

namespace qel::ir {

std::vector<float> l2_normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  // Negated because NaN fails every comparison; such vectors come back unscaled.
  if (!(sum > 0.0f)) return out;  // 0 or NaN
  const float norm = std::sqrt(sum);
  for (float& x : out) x /= norm;
  return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
  // Checked first, since the loop indexes both spans by the length of `a`.
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return std::isfinite(sum) ? sum : 0.0f;
}

}  // namespace qel::ir
