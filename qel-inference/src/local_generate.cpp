#include "qel/inference/local_generate.hpp"

#include <algorithm>
#include <array>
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


// Four floats at a time with the compiler's vector extensions (one SSE
// register on the x86-64 baseline): the softmax weights are the sampler's
// one pass of real arithmetic over the vocabulary.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

inline v4f splat(float x) { return v4f{} + x; }

// e^x for x <= 0 in single precision (relative error about 1e-7); 0 below
// -86, where the result would leave the normal range.
inline v4f exp_nonpositive(v4f x) {
  const v4f xc = x < -87.0f ? splat(-87.0f) : x;  // also -inf: the conversion below stays in range
  const v4f t = xc * 1.44269504088896341f;
  const v4i n = __builtin_convertvector(t - 0.5f, v4i);  // nearest for t <= 0
  const v4f nf = __builtin_convertvector(n, v4f);
  const v4f r = xc - nf * 0.693359375f + nf * 2.12194440e-4f;
  v4f p = splat(1.9875691500e-4f);
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const v4f e = p * r * r + r + 1.0f;
  const v4f scaled = (v4f)((v4i)e + (n << 23));
  return x < -86.0f ? splat(0.0f) : scaled;
}

float exp_nonpositive(float x) {
  v4f v = splat(x);
  return exp_nonpositive(v)[0];
}

// The greatest value, NaN passed over (-inf when there is none).
float max_value(std::span<const float> v) {
  v4f lanes = splat(-std::numeric_limits<float>::infinity());
  size_t i = 0;
  for (; i + kLanes <= v.size(); i += kLanes) {
    v4f x;
    std::memcpy(&x, v.data() + i, sizeof x);
    lanes = x > lanes ? x : lanes;  // a NaN compares false: passed over
  }
  float m = -std::numeric_limits<float>::infinity();
  for (; i < v.size(); ++i) m = v[i] > m ? v[i] : m;
  for (size_t j = 0; j < kLanes; ++j) m = lanes[j] > m ? lanes[j] : m;
  return m;
}

// Which tokens stay: those above `value`, and the first `ties` (by position)
// of those equal to it. `value` 0 with unlimited ties keeps every token of
// non-zero weight.
struct Cut {
  float value = 0.0f;
  size_t ties = std::numeric_limits<size_t>::max();
  double kept_total = -1;  // the kept weights' sum when known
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

// The nucleus over weights w (unnormalised probabilities summing to total):
// the fewest greatest weights whose sum exceeds top_p * total. A histogram
// over the float bits finds the border bucket in one pass; only that bucket
// is sorted.
Cut nucleus_cut(std::span<const float> w, double total, double top_p) {
  constexpr int kShift = 19;
  constexpr size_t kBuckets = (0x3f800000u >> kShift) + 1;  // weights lie in [0, 1]
  const double target = static_cast<double>(static_cast<float>(top_p)) * total;
  auto bucket = [](float x) { return std::min(static_cast<size_t>(std::bit_cast<uint32_t>(x) >> kShift), kBuckets - 1); };
  // Four histograms filled in turn, so that runs of equal buckets do not
  // wait on each other's stores; a bucket's sum only has to find the border.
  static thread_local std::vector<float> hist;
  hist.assign(4 * kBuckets, 0.0f);
  size_t i = 0;
  for (; i + 4 <= w.size(); i += 4) {
    for (size_t j = 0; j < 4; ++j) {
      const float x = w[i + j];
      hist[j * kBuckets + bucket(x)] += x;  // weights are never negative; 0 adds nothing
    }
  }
  for (; i < w.size(); ++i) hist[bucket(w[i])] += w[i];
  std::array<double, kBuckets> sums{};
  for (size_t b = 0; b < kBuckets; ++b) {
    sums[b] = static_cast<double>(hist[b]) + hist[kBuckets + b] + hist[2 * kBuckets + b] + hist[3 * kBuckets + b];
  }
  double cum = 0;
  size_t border = kBuckets;
  for (size_t b = kBuckets; b-- > 0;) {
    if (cum + sums[b] > target) {
      border = b;
      break;
    }
    cum += sums[b];
  }
  if (border == kBuckets) return Cut{};  // the sum never exceeds top_p: all stay
  std::vector<uint32_t> in_border;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] > 0 && bucket(w[i]) == border) in_border.push_back(static_cast<uint32_t>(i));
  }
  std::sort(in_border.begin(), in_border.end(),
            [&](uint32_t a, uint32_t b) { return w[a] > w[b] || (w[a] == w[b] && a < b); });
  size_t keep = in_border.size();
  for (size_t j = 0; j < in_border.size(); ++j) {
    cum += w[in_border[j]];
    if (cum > target) {
      keep = j + 1;
      break;
    }
  }
  const float last = w[in_border[keep - 1]];
  size_t ties = 0;
  for (size_t j = 0; j < keep; ++j) ties += w[in_border[j]] == last ? 1 : 0;
  return Cut{last, ties, cum};
}

// Sets to 0 every weight the cut leaves out: those below its value, and
// those equal to it beyond its quota of ties (counted by position).
void drop_below(std::span<float> w, const Cut& cut) {
  const v4f value = splat(cut.value);
  size_t equal = 0;
  size_t i = 0;
  for (; i + kLanes <= w.size(); i += kLanes) {
    v4f x;
    std::memcpy(&x, w.data() + i, sizeof x);
    const v4i below = x < value;
    equal -= static_cast<size_t>((x == value)[0] + (x == value)[1] + (x == value)[2] + (x == value)[3]);
    x = below ? splat(0.0f) : x;
    std::memcpy(w.data() + i, &x, sizeof x);
  }
  for (; i < w.size(); ++i) {
    equal += w[i] == cut.value ? 1 : 0;
    if (w[i] < cut.value) w[i] = 0.0f;
  }
  if (equal <= cut.ties) return;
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
  if (params.temperature <= 0) {
    bool any = std::any_of(logits.begin(), logits.end(), [](float x) { return !std::isnan(x); });
    if (!any) return std::unexpected(InferenceError::inference_failed("argmax: no logit is a number"));
    // The first position of the greatest logit.
    const float m = max_value(logits);
    return static_cast<uint32_t>(std::find(logits.begin(), logits.end(), m) - logits.begin());
  }
  const float scale = static_cast<float>(1.0 / params.temperature);
  const float lmax = max_value(logits);
  if (!std::isfinite(lmax) || !std::isfinite(scale)) {
    return std::unexpected(InferenceError::inference_failed("softmax: no logit is finite"));
  }
  // Weights e^((l - max) / T): the softmax before its division, which the
  // cuts and the draw do without (they compare against fractions of the sum).
  static thread_local std::vector<float> weights;
  weights.resize(n);
  float* w = weights.data();
  const bool cut_k = params.top_k > 0 && params.top_k < n;
  v4f sums{};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    v4f l;
    std::memcpy(&l, logits.data() + i, sizeof l);
    const v4i number = l == l;
    const v4f e = exp_nonpositive(((number ? l : splat(lmax)) - lmax) * scale);
    const v4f weight = number ? e : splat(0.0f);  // a NaN logit counts as impossible
    std::memcpy(w + i, &weight, sizeof weight);
    sums += weight;
  }
  float partial[kLanes] = {};
  for (size_t j = 0; j < kLanes; ++j) partial[j] = sums[j];
  for (; i < n; ++i) {
    const float l = logits[i];
    w[i] = std::isnan(l) ? 0.0f : exp_nonpositive((l - lmax) * scale);
    partial[0] += w[i];
  }
  if (cut_k) {
    // Keeps exactly top_k tokens: the others get weight 0.
    const Cut k = top_k_cut(logits, static_cast<size_t>(params.top_k));
    size_t ties = 0;
    std::fill(std::begin(partial), std::end(partial), 0.0f);
    for (size_t t = 0; t < n; ++t) {
      const bool keep = logits[t] > k.value || (logits[t] == k.value && ties++ < k.ties);
      if (!keep) w[t] = 0.0f;
      partial[0] += w[t];
    }
  }
  double total = 0;
  for (float p : partial) total += p;
  double kept_total = total;
  if (params.top_p < 1.0) {
    const Cut cut = nucleus_cut(std::span<const float>(w, n), total, params.top_p);
    if (cut.value > 0.0f) {
      drop_below(std::span<float>(w, n), cut);
      kept_total = cut.kept_total;
    }
  }
  const float u = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f;
  const double target = static_cast<double>(u) * kept_total;
  // Whole blocks are skipped by their sums; the walk goes token by token only
  // inside the block where the running sum reaches the target.
  constexpr size_t kBlock = 64;
  double cum = 0;
  size_t t = 0;
  for (; t + kBlock <= n; t += kBlock) {
    v4f block{};
    for (size_t j = 0; j < kBlock; j += kLanes) {
      v4f x;
      std::memcpy(&x, w + t + j, sizeof x);
      block += x;
    }
    const double sum = static_cast<double>(block[0]) + block[1] + block[2] + block[3];
    if (cum + sum >= target) break;
    cum += sum;
  }
  for (; t < n; ++t) {
    if (!(w[t] > 0)) continue;  // a token of probability 0 is never drawn
    cum += w[t];
    if (cum >= target) return static_cast<uint32_t>(t);
  }
  // Rounding left the total below u: the most probable token (the last of equals).
  size_t best = 0;
  for (size_t k = 0; k < n; ++k) {
    if (w[k] >= w[best]) best = k;
  }
  return static_cast<uint32_t>(best);
}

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
