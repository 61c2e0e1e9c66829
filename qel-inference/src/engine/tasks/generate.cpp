#include "qel/inference/engine/tasks/generate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";


// The sampler's passes over the vocabulary use the compiler's vector
// extensions: four floats at a time on the x86-64 baseline (SSE), eight with
// AVX2 where the processor has it. Both widths give the same bits: every
// element goes through the same operations (no fused multiply-add), and sums
// are kept in four lanes that take the elements in the same order.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
constexpr size_t kLanes = 4;

// The kernels are always inlined into the entry point of their width, so no
// eight-float vector ever crosses a call: the ABI note about passing them
// without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define QEL_KERNEL static inline __attribute__((always_inline))

template <class VF>
struct IntOf;
template <>
struct IntOf<v4f> {
  using type = v4i;
};
template <>
struct IntOf<v8f> {
  using type = v8i;
};

template <class VF>
QEL_KERNEL VF splat(float x) {
  return VF{} + x;
}

template <class VF>
QEL_KERNEL VF load(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class VF>
QEL_KERNEL typename IntOf<VF>::type load_bits(const float* p) {
  typename IntOf<VF>::type v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One bit per lane, set where the lane is true (all ones).
QEL_KERNEL unsigned mask_bits(v4i m) { return static_cast<unsigned>(__builtin_ia32_movmskps((v4f)m)); }
QEL_KERNEL unsigned mask_bits(v8i m) {
  return mask_bits(__builtin_shufflevector(m, m, 0, 1, 2, 3)) | mask_bits(__builtin_shufflevector(m, m, 4, 5, 6, 7)) << 4;
}

// Adds the elements of x to the four lanes of acc as consecutive groups of
// four: lane j takes x[j], then x[4 + j].
QEL_KERNEL void add_lanes(v4f& acc, v4f x) { acc += x; }
QEL_KERNEL void add_lanes(v4f& acc, v8f x) {
  acc += __builtin_shufflevector(x, x, 0, 1, 2, 3);
  acc += __builtin_shufflevector(x, x, 4, 5, 6, 7);
}

// e^x for -87 <= x <= 0 in single precision (relative error about 1e-7).
template <class VF>
QEL_KERNEL VF exp_in_range(VF x) {
  using VI = typename IntOf<VF>::type;
  const VF t = x * 1.44269504088896341f;
  const VI n = __builtin_convertvector(t - 0.5f, VI);  // nearest for t <= 0
  const VF nf = __builtin_convertvector(n, VF);
  const VF r = x - nf * 0.693359375f + nf * 2.12194440e-4f;
  VF p = splat<VF>(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const VF e = p * r * r + r + 1.0f;
  return (VF)((VI)e + (n << 23));
}

// e^x for x <= 0; 0 below -86, where the result would leave the normal range.
template <class VF>
QEL_KERNEL VF exp_nonpositive(VF x) {
  const VF xc = x < -87.0f ? splat<VF>(-87.0f) : x;  // also -inf: the conversion stays in range
  return x < -86.0f ? splat<VF>(0.0f) : exp_in_range(xc);
}

float exp_nonpositive(float x) { return exp_nonpositive(splat<v4f>(x))[0]; }

// The greatest and the least value, NaN passed over (-inf and +inf when
// there is none), and whether there was a NaN.
struct Range {
  float max = -std::numeric_limits<float>::infinity();
  float min = std::numeric_limits<float>::infinity();
  bool nan = false;
};

template <class VF>
QEL_KERNEL Range range_kernel(std::span<const float> v) {
  using VI = typename IntOf<VF>::type;
  constexpr size_t L = sizeof(VF) / sizeof(float);
  VF hi = splat<VF>(-std::numeric_limits<float>::infinity());
  VF lo = splat<VF>(std::numeric_limits<float>::infinity());
  VI nan{};
  size_t i = 0;
  for (; i + L <= v.size(); i += L) {
    const VF x = load<VF>(v.data() + i);
    hi = x > hi ? x : hi;  // a NaN compares false: passed over
    lo = x < lo ? x : lo;
    nan |= x != x;
  }
  Range r;
  for (; i < v.size(); ++i) {
    r.max = v[i] > r.max ? v[i] : r.max;
    r.min = v[i] < r.min ? v[i] : r.min;
    r.nan |= v[i] != v[i];
  }
  for (size_t j = 0; j < L; ++j) {
    r.max = hi[j] > r.max ? hi[j] : r.max;
    r.min = lo[j] < r.min ? lo[j] : r.min;
  }
  r.nan |= mask_bits(nan) != 0;
  return r;
}

// One group of weights e^((l - max) * scale), 0 for a NaN logit, stored at
// w and added to the lanes of sums.
// Plain: every logit is a number and no weight leaves the range of
// exp_in_range, so the checks can be left out (the weights are the same).
template <bool kPlain, class V>
QEL_KERNEL void weights_step(V l, float lmax, float scale, float* w, v4f& sums) {
  using I = typename IntOf<V>::type;
  V weight;
  if constexpr (kPlain) {
    weight = exp_in_range<V>((l - lmax) * scale);
  } else {
    const I number = l == l;
    const V e = exp_nonpositive<V>(((number ? l : splat<V>(lmax)) - lmax) * scale);
    weight = number ? e : splat<V>(0.0f);  // a NaN logit counts as impossible
  }
  std::memcpy(w, &weight, sizeof weight);
  add_lanes(sums, weight);
}

// Weights e^((l - max) * scale), 0 for a NaN logit, into w; answers their
// sums in four lanes (lane j: the elements at positions j mod 4, in order;
// the tail that fills no group of four in lane 0).
template <bool kPlain, class VF>
QEL_KERNEL std::array<float, kLanes> weights_kernel(std::span<const float> logits, float lmax, float scale, float* w) {
  constexpr size_t L = sizeof(VF) / sizeof(float);
  const size_t n = logits.size();
  v4f sums{};
  size_t i = 0;
  for (; i + L <= n; i += L) weights_step<kPlain>(load<VF>(logits.data() + i), lmax, scale, w + i, sums);
  for (; i + kLanes <= n; i += kLanes) {
    weights_step<kPlain>(load<v4f>(logits.data() + i), lmax, scale, w + i, sums);
  }
  std::array<float, kLanes> partial{};
  for (size_t j = 0; j < kLanes; ++j) partial[j] = sums[j];
  for (; i < n; ++i) {
    const float l = logits[i];
    w[i] = std::isnan(l) ? 0.0f : exp_nonpositive((l - lmax) * scale);
    partial[0] += w[i];
  }
  return partial;
}

// The histogram of the nucleus cut: weights summed per bucket of their bits
// (16 per octave), in four histograms (histogram j takes the weights at
// positions j mod 4, in order; the tail in histogram 0), each kStride long.
// Weights whose bits lie below `skip_bits` are left out; their buckets are
// not needed when the border lies above them.
constexpr int kBucketShift = 19;
constexpr size_t kBuckets = (0x3f800000u >> kBucketShift) + 1;  // weights lie in [0, 1]
constexpr size_t kStride = kBuckets + 1;                        // the last bucket takes the left-out weights

QEL_KERNEL size_t bucket_of(float x) {
  return std::min(static_cast<size_t>(std::bit_cast<uint32_t>(x) >> kBucketShift), kBuckets - 1);
}

template <class VF>
QEL_KERNEL void histogram_kernel(std::span<const float> w, int32_t skip_bits, float* hist) {
  using VI = typename IntOf<VF>::type;
  constexpr size_t L = sizeof(VF) / sizeof(float);
  VI offset;
  for (size_t j = 0; j < L; ++j) offset[j] = static_cast<int32_t>((j % kLanes) * kStride);
  const VI last = VI{} + static_cast<int32_t>(kBuckets - 1);
  const VI left_out = VI{} + static_cast<int32_t>(kBuckets);
  size_t i = 0;
  for (; i + L <= w.size(); i += L) {
    const VI bits = load_bits<VF>(w.data() + i);
    const VI skipped = bits < skip_bits;
    if (mask_bits(skipped) == (1u << L) - 1) continue;
    VI b = bits >> kBucketShift;
    b = b > last ? last : b;
    b = (skipped ? left_out : b) + offset;
    for (size_t j = 0; j < L; ++j) hist[b[j]] += w[i + j];
  }
  for (; i + kLanes <= w.size(); i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      const float x = w[i + j];
      if (std::bit_cast<int32_t>(x) >= skip_bits) hist[j * kStride + bucket_of(x)] += x;
    }
  }
  for (; i < w.size(); ++i) {
    if (std::bit_cast<int32_t>(w[i]) >= skip_bits) hist[bucket_of(w[i])] += w[i];
  }
}

// Appends to `out` the positions of the weights whose bits lie in [lo, hi).
template <class VF>
QEL_KERNEL void collect_kernel(std::span<const float> w, int32_t lo, int32_t hi, std::vector<uint32_t>& out) {
  using VI = typename IntOf<VF>::type;
  constexpr size_t L = sizeof(VF) / sizeof(float);
  size_t i = 0;
  for (; i + L <= w.size(); i += L) {
    const VI bits = load_bits<VF>(w.data() + i);
    for (unsigned m = mask_bits((bits >= lo) & (bits < hi)); m != 0; m &= m - 1) {
      out.push_back(static_cast<uint32_t>(i + static_cast<size_t>(__builtin_ctz(m))));
    }
  }
  for (; i < w.size(); ++i) {
    const int32_t bits = std::bit_cast<int32_t>(w[i]);
    if (bits >= lo && bits < hi) out.push_back(static_cast<uint32_t>(i));
  }
}

// The draw's walk over whole blocks of 64 weights: the weights below `floor`
// count as 0. Answers the first block whose sum takes the running sum `cum`
// to `target` or past it (n when none does, the tail that fills no block left
// to the caller), with cum the sum of the blocks before it. Each block's sum
// is taken in four lanes (lane j: positions j mod 4 in order), then added up.
constexpr size_t kBlock = 64;

template <class VF>
QEL_KERNEL size_t skip_blocks_kernel(std::span<const float> w, float floor, double target, double& cum) {
  constexpr size_t L = sizeof(VF) / sizeof(float);
  constexpr size_t kGroup = 4;  // blocks summed side by side: their additions do not wait on each other
  const VF low = splat<VF>(floor);
  const size_t n = w.size();
  size_t t = 0;
  for (; t + kGroup * kBlock <= n; t += kGroup * kBlock) {
    v4f acc[kGroup] = {};
    for (size_t j = 0; j < kBlock; j += L) {
      for (size_t g = 0; g < kGroup; ++g) {
        const VF x = load<VF>(w.data() + t + g * kBlock + j);
        add_lanes(acc[g], x >= low ? x : splat<VF>(0.0f));
      }
    }
    for (size_t g = 0; g < kGroup; ++g) {
      const double sum = static_cast<double>(acc[g][0]) + acc[g][1] + acc[g][2] + acc[g][3];
      if (cum + sum >= target) return t + g * kBlock;
      cum += sum;
    }
  }
  for (; t + kBlock <= n; t += kBlock) {
    v4f acc{};
    for (size_t j = 0; j < kBlock; j += L) {
      const VF x = load<VF>(w.data() + t + j);
      add_lanes(acc, x >= low ? x : splat<VF>(0.0f));
    }
    const double sum = static_cast<double>(acc[0]) + acc[1] + acc[2] + acc[3];
    if (cum + sum >= target) return t;
    cum += sum;
  }
  return t;
}

// Each kernel in the baseline width and, where the processor has it, AVX2.
Range range_sse(std::span<const float> v) { return range_kernel<v4f>(v); }
__attribute__((target("avx2"))) Range range_avx2(std::span<const float> v) { return range_kernel<v8f>(v); }
std::array<float, kLanes> weights_sse(std::span<const float> l, float m, float s, float* w, bool plain) {
  return plain ? weights_kernel<true, v4f>(l, m, s, w) : weights_kernel<false, v4f>(l, m, s, w);
}
__attribute__((target("avx2"))) std::array<float, kLanes> weights_avx2(std::span<const float> l, float m, float s,
                                                                       float* w, bool plain) {
  return plain ? weights_kernel<true, v8f>(l, m, s, w) : weights_kernel<false, v8f>(l, m, s, w);
}
void histogram_sse(std::span<const float> w, int32_t skip, float* h) { histogram_kernel<v4f>(w, skip, h); }
__attribute__((target("avx2"))) void histogram_avx2(std::span<const float> w, int32_t skip, float* h) {
  histogram_kernel<v8f>(w, skip, h);
}
void collect_sse(std::span<const float> w, int32_t lo, int32_t hi, std::vector<uint32_t>& out) {
  collect_kernel<v4f>(w, lo, hi, out);
}
__attribute__((target("avx2"))) void collect_avx2(std::span<const float> w, int32_t lo, int32_t hi,
                                                  std::vector<uint32_t>& out) {
  collect_kernel<v8f>(w, lo, hi, out);
}
size_t skip_blocks_sse(std::span<const float> w, float floor, double target, double& cum) {
  return skip_blocks_kernel<v4f>(w, floor, target, cum);
}
__attribute__((target("avx2"))) size_t skip_blocks_avx2(std::span<const float> w, float floor, double target,
                                                        double& cum) {
  return skip_blocks_kernel<v8f>(w, floor, target, cum);
}

std::atomic<bool> baseline_width{false};

bool use_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && !baseline_width.load(std::memory_order_relaxed);
}

Range value_range(std::span<const float> v) { return use_avx2() ? range_avx2(v) : range_sse(v); }

// Which tokens stay: those above `value`, and the first `ties` (by position)
// of those equal to it. `value` 0 with unlimited ties keeps every token of
// non-zero weight.
struct Cut {
  float value = 0.0f;
  size_t ties = std::numeric_limits<size_t>::max();
  double kept_total = -1;  // the kept weights' sum when known
  size_t equal = 0;        // how many weights equal `value` (when known)
};

// The cut that keeps exactly k of the greatest logits (ties at the border
// broken by position).
Cut top_k_cut(std::span<const float> logits, size_t k) {
  std::vector<float> copy(logits.begin(), logits.end());
  for (float& x : copy) {
    if (std::isnan(x)) x = -std::numeric_limits<float>::infinity();
  }
  std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k - 1), copy.end(), std::greater<float>());
  const float kth = copy[k - 1];
  size_t above = 0;
  for (float x : logits) above += x > kth ? 1 : 0;
  return Cut{kth, k - above};
}

// The border bucket of the nucleus: walking the buckets from the greatest
// weights down, the first whose sum takes the running sum past `target`
// (cum: the sum of the buckets above it); kBuckets when none does.
size_t border_bucket(const float* hist, double target, double& cum) {
  cum = 0;
  for (size_t b = kBuckets; b-- > 0;) {
    const double sum = static_cast<double>(hist[b]) + hist[kStride + b] + hist[2 * kStride + b] + hist[3 * kStride + b];
    if (cum + sum > target) return b;
    cum += sum;
  }
  return kBuckets;
}

// The nucleus over weights w (unnormalised probabilities summing to total):
// the fewest greatest weights whose sum exceeds top_p * total. A histogram
// over the float bits finds the border bucket in one pass; only that bucket
// is sorted. Weights too small to reach the nucleus are left out of the
// histogram: all weights below t sum to less than n * t, so with
// t = (1 - top_p) * total / n the weights from t up already exceed the
// target, and the border lies at t or above (half of t is used, as headroom
// for rounding). Should rounding put the border in a left-out bucket after
// all, the histogram is taken again in full.
Cut nucleus_cut(std::span<const float> w, double total, double top_p) {
  const double target = static_cast<double>(static_cast<float>(top_p)) * total;
  const double floor = (1.0 - static_cast<double>(static_cast<float>(top_p))) * total /
                       static_cast<double>(w.size()) / 2.0;
  int32_t skip_bits = 0;
  if (floor > 0 && floor <= 1.0) {
    skip_bits = static_cast<int32_t>(bucket_of(static_cast<float>(floor)) << kBucketShift);
  }
  static thread_local std::vector<float> hist;
  double cum = 0;
  size_t border = kBuckets;
  for (;;) {
    hist.assign(kLanes * kStride, 0.0f);
    if (use_avx2()) {
      histogram_avx2(w, skip_bits, hist.data());
    } else {
      histogram_sse(w, skip_bits, hist.data());
    }
    border = border_bucket(hist.data(), target, cum);
    const bool found_above_skipped = border != kBuckets && (border << kBucketShift) >= static_cast<size_t>(skip_bits);
    if (skip_bits == 0 || found_above_skipped) break;
    skip_bits = 0;  // rounding put the border low: every bucket is needed
  }
  if (border == kBuckets) return Cut{};  // the sum never exceeds top_p: all stay
  static thread_local std::vector<uint32_t> in_border;
  in_border.clear();
  const int32_t lo = std::max<int32_t>(static_cast<int32_t>(border << kBucketShift), 1);  // weight 0 never stays
  const int32_t hi = border == kBuckets - 1 ? std::numeric_limits<int32_t>::max()
                                            : static_cast<int32_t>((border + 1) << kBucketShift);
  if (use_avx2()) {
    collect_avx2(w, lo, hi, in_border);
  } else {
    collect_sse(w, lo, hi, in_border);
  }
  // Greatest weight first, equal weights by position: one key per token, the
  // weight's bits above the complement of its position, sorted descending.
  static thread_local std::vector<uint64_t> order;
  order.resize(in_border.size());
  for (size_t j = 0; j < in_border.size(); ++j) {
    const uint32_t at = in_border[j];
    order[j] = static_cast<uint64_t>(std::bit_cast<uint32_t>(w[at])) << 32 | static_cast<uint32_t>(~at);
  }
  std::sort(order.begin(), order.end(), std::greater<uint64_t>());
  auto weight_at = [&](size_t j) { return std::bit_cast<float>(static_cast<uint32_t>(order[j] >> 32)); };
  size_t keep = order.size();
  for (size_t j = 0; j < order.size(); ++j) {
    cum += weight_at(j);
    if (cum > target) {
      keep = j + 1;
      break;
    }
  }
  const float last = weight_at(keep - 1);
  size_t ties = 0;
  for (size_t j = 0; j < keep; ++j) ties += weight_at(j) == last ? 1 : 0;
  size_t equal = ties;
  for (size_t j = keep; j < order.size() && weight_at(j) == last; ++j) ++equal;
  return Cut{last, ties, cum, equal};
}

// Sets to 0 every weight the cut leaves out: those below its value, and
// those equal to it beyond its quota of ties (counted by position).
void drop_below(std::span<float> w, const Cut& cut) {
  for (float& x : w) {
    if (x < cut.value) x = 0.0f;
  }
  size_t seen = 0;
  for (float& x : w) {
    if (x == cut.value && seen++ >= cut.ties) x = 0.0f;
  }
}

}  // namespace

std::string apply_chat_template(std::string_view prompt, const std::optional<std::string>& context, ThinkingMode mode) {
  if (prompt.find("<|im_start|>") != std::string_view::npos) return std::string(prompt);
  std::string out = "<|im_start|>system\nYou are a helpful assistant.";
  if (context) {
    out += " Use the following context to inform your response.\n\n";
    out += *context;
  }
  if (mode == ThinkingMode::On) out += "\n/think";
  if (mode == ThinkingMode::Off) out += "\n/no_think";
  out += "<|im_end|>\n<|im_start|>user\n";
  out += prompt;
  out += "<|im_end|>\n<|im_start|>assistant\n";
  if (mode == ThinkingMode::Off) out += "<think>\n\n</think>\n\n";
  return out;
}

std::string strip_think(std::string_view text, ThinkingMode mode) {
  if (mode == ThinkingMode::On) return std::string(text);
  if (size_t close = text.find(kThinkClose); close != std::string_view::npos) {
    return std::string(text::trim_start(text.substr(close + kThinkClose.size())));
  }
  if (text.find(kThinkOpen) != std::string_view::npos) return {};
  return std::string(text);
}

std::expected<uint32_t, InferenceError> sample_next_token(std::span<const float> logits, const GenerateParams& params,
                                                          Rng& rng) {
  if (logits.empty()) return std::unexpected(InferenceError::inference_failed("sample: empty logits"));
  const size_t n = logits.size();
  // The first position of the greatest logit.
  auto first_of = [&](float m) { return static_cast<uint32_t>(std::find(logits.begin(), logits.end(), m) - logits.begin()); };
  // A temperature so small that 1/T is no float any more divides every gap
  // between logits into infinity: that is the greedy choice.
  const double inverse = 1.0 / params.temperature;
  if (params.temperature <= 0 || inverse > std::numeric_limits<float>::max()) {
    bool any = std::any_of(logits.begin(), logits.end(), [](float x) { return !std::isnan(x); });
    if (!any) return std::unexpected(InferenceError::inference_failed("argmax: no logit is a number"));
    return first_of(value_range(logits).max);
  }
  const float scale = static_cast<float>(inverse);
  const Range range = value_range(logits);
  const float lmax = range.max;
  // A logit of +inf outweighs every finite one at any temperature: certain.
  if (lmax == std::numeric_limits<float>::infinity()) return first_of(lmax);
  if (!std::isfinite(lmax) || !std::isfinite(scale)) {
    return std::unexpected(InferenceError::inference_failed("softmax: no logit is finite"));
  }
  // Weights e^((l - max) / T): the softmax before its division, which the
  // cuts and the draw do without (they compare against fractions of the sum).
  static thread_local std::vector<float> weights;
  weights.resize(n);
  float* w = weights.data();
  const bool cut_k = params.top_k > 0 && params.top_k < n;
  // (min - max) * scale is the least exponent: the weights are monotone in the logit.
  const bool plain = !range.nan && (range.min - lmax) * scale >= -86.0f;
  std::array<float, kLanes> partial =
      use_avx2() ? weights_avx2(logits, lmax, scale, w, plain) : weights_sse(logits, lmax, scale, w, plain);
  if (cut_k) {
    // Keeps exactly top_k tokens: the others get weight 0.
    const Cut k = top_k_cut(logits, static_cast<size_t>(params.top_k));
    size_t ties = 0;
    partial.fill(0.0f);
    for (size_t t = 0; t < n; ++t) {
      const bool keep = logits[t] > k.value || (logits[t] == k.value && ties++ < k.ties);
      if (!keep) w[t] = 0.0f;
      partial[0] += w[t];
    }
  }
  double total = 0;
  for (float p : partial) total += p;
  double kept_total = total;
  // The weights below `floor` are out of the nucleus; when the ties at the
  // border leave some of their equals out, those are set to 0 in place.
  float floor = 0.0f;
  if (params.top_p < 1.0) {
    const Cut cut = nucleus_cut(std::span<const float>(w, n), total, params.top_p);
    if (cut.value > 0.0f) {
      if (cut.equal > cut.ties) drop_below(std::span<float>(w, n), cut);
      floor = cut.value;
      kept_total = cut.kept_total;
    }
  }
  const float u = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f;
  const double target = static_cast<double>(u) * kept_total;
  // Whole blocks are skipped by their sums; the walk goes token by token only
  // inside the block where the running sum reaches the target.
  double cum = 0;
  const std::span<const float> all(w, n);
  size_t t = use_avx2() ? skip_blocks_avx2(all, floor, target, cum) : skip_blocks_sse(all, floor, target, cum);
  for (; t < n; ++t) {
    const float x = w[t] >= floor ? w[t] : 0.0f;
    if (!(x > 0)) continue;  // a token of probability 0 is never drawn
    cum += x;
    if (cum >= target) return static_cast<uint32_t>(t);
  }
  // Rounding left the total below u: the most probable token (the last of equals).
  size_t best = 0;
  float best_w = w[0] >= floor ? w[0] : 0.0f;
  for (size_t k = 0; k < n; ++k) {
    const float x = w[k] >= floor ? w[k] : 0.0f;
    if (x >= best_w) {
      best = k;
      best_w = x;
    }
  }
  return static_cast<uint32_t>(best);
}

void sampler_use_baseline_width(bool on) noexcept { baseline_width.store(on, std::memory_order_relaxed); }

std::expected<uint32_t, InferenceError> sample_next_token(std::span<const float> logits,
                                                          const GenerateParams& params) {
  return sample_next_token(logits, params, thread_rng());
}

std::optional<uint32_t> eos_token_id(LocalTextModel& model) {
  if (auto id = model.token_id("<|endoftext|>")) return id;
  return model.token_id("</s>");
}

bool ends_incomplete(std::string_view text) noexcept {
  if (text.ends_with("\xEF\xBF\xBD")) return true;
  // Look back over at most three continuation bytes for the lead byte.
  size_t n = text.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return back < need;
  }
  return false;
}

std::expected<std::string, InferenceError> Utf8Joiner::push(LocalTextModel& model, std::span<const uint32_t> ids) {
  auto before = model.decode(ids.subspan(prefix_, read_ - prefix_));
  if (!before) return std::unexpected(before.error());
  auto now = model.decode(ids.subspan(prefix_));
  if (!now) return std::unexpected(now.error());
  // Held back while the window ends inside a character; a window of four ids
  // that still does is given out as decoded (a character needs at most four bytes).
  if (now->size() > before->size() && (!ends_incomplete(*now) || ids.size() - read_ >= 4)) {
    std::string piece = now->substr(before->size());
    prefix_ = read_;
    read_ = ids.size();
    return piece;
  }
  return std::string();
}

std::expected<std::string, InferenceError> Utf8Joiner::flush(LocalTextModel& model, std::span<const uint32_t> ids) {
  if (read_ >= ids.size()) return std::string();
  auto before = model.decode(ids.subspan(prefix_, read_ - prefix_));
  if (!before) return std::unexpected(before.error());
  auto now = model.decode(ids.subspan(prefix_));
  if (!now) return std::unexpected(now.error());
  prefix_ = read_ = ids.size();
  if (now->size() <= before->size()) return std::string();
  return now->substr(before->size());
}

std::expected<LocalGeneration, InferenceError> LocalGeneration::start(LocalTextModel& model,
                                                                      const GenerateRequest& request, Rng& rng,
                                                                      Options options) {
  LocalGeneration g(model, request, rng, options);
  model.clear_kv_cache();
  const std::string input = apply_chat_template(request.prompt, request.context, request.params.thinking);
  auto ids = model.encode(input);
  if (!ids) return std::unexpected(ids.error());
  g.eos_ = eos_token_id(model);
  g.im_end_ = model.token_id("<|im_end|>");
  if (ids->empty()) {
    g.ended_ = true;
    return g;
  }
  const uint64_t reserve = std::min<uint64_t>(request.params.max_tokens, kLocalMaxReserve);
  const size_t budget = static_cast<size_t>(kLocalContextLength - reserve);
  if (ids->size() > budget) {
    if (options.truncation_notice) {
      std::fprintf(stderr, "[qel-inference] truncating prompt from %zu to %zu tokens (context_length=%llu)\n",
                   ids->size(), budget, static_cast<unsigned long long>(kLocalContextLength));
    }
    ids->erase(ids->begin(), ids->end() - static_cast<std::ptrdiff_t>(budget));
  }
  g.prompt_count_ = ids->size();
  if (auto d = g.draw(*ids, 0); !d) return std::unexpected(d.error());
  return g;
}

std::expected<void, InferenceError> LocalGeneration::draw(std::span<const uint32_t> ids, uint32_t offset) {
  auto logits = model_->forward(ids, offset);
  if (!logits) return std::unexpected(logits.error());
  auto t = sample_next_token(*logits, request_->params, *rng_);
  if (!t) return std::unexpected(t.error());
  current_ = *t;
  return {};
}

std::expected<std::optional<LocalGeneration::Step>, InferenceError> LocalGeneration::next() {
  if (ended_) return std::nullopt;
  if (stop_after_) {
    ended_ = true;
    return std::nullopt;
  }
  // The token budget is spent: a further pass would draw a token nobody uses.
  if (steps_ >= request_->params.max_tokens) {
    ended_ = true;
    return std::nullopt;
  }
  if (!generated_.empty()) {
    // The previous token is accepted and was handed out: feed it, draw the next.
    const uint32_t pos = static_cast<uint32_t>(prompt_count_ + generated_.size() - 1);
    if (auto d = draw(std::span<const uint32_t>(&generated_.back(), 1), pos); !d) {
      ended_ = true;
      return std::unexpected(d.error());
    }
  }
  ++steps_;
  if ((eos_ && current_ == *eos_) || (im_end_ && current_ == *im_end_)) {
    ended_ = true;
    return std::nullopt;
  }
  generated_.push_back(current_);
  Step step;
  if (options_.pieces) {
    auto piece = joiner_.push(*model_, generated_);
    if (!piece) {
      ended_ = true;
      return std::unexpected(piece.error());
    }
    step.piece = std::move(*piece);
  }
  const auto& stops = request_->params.stop;
  if (!stops.empty()) {
    auto text = model_->decode(generated_);
    if (!text) {
      ended_ = true;
      return std::unexpected(text.error());
    }
    for (const auto& s : stops) {
      if (text->find(s) != std::string::npos) {
        stop_after_ = true;
        break;
      }
    }
  }
  return step;
}

std::expected<std::string, InferenceError> LocalGeneration::flush_piece() {
  if (!options_.pieces) return std::string();
  return joiner_.flush(*model_, generated_);
}

std::expected<std::string, InferenceError> LocalGeneration::finish() {
  auto text = model_->decode(generated_);
  if (!text) return std::unexpected(text.error());
  return strip_think(*text, request_->params.thinking);
}

std::expected<std::string, InferenceError> local_generate(LocalTextModel& model, const GenerateRequest& request,
                                                          Rng& rng) {
  auto g = LocalGeneration::start(model, request, rng, {.pieces = false, .truncation_notice = true});
  if (!g) return std::unexpected(g.error());
  for (;;) {
    auto step = g->next();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
  }
  return g->finish();
}

}  // namespace qel::inference
