#include "qel/inference/local_generate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

size_t argmax_first(std::span<const float> v) {
  size_t best = 0;
  float bv = -std::numeric_limits<float>::infinity();
  bool found = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) continue;
    if (!found || v[i] > bv) {
      best = i;
      bv = v[i];
      found = true;
    }
  }
  return best;
}

// Keeps exactly k of the greatest values; the rest become -inf.
void cut_top_k(std::vector<float>& l, size_t k) {
  std::vector<uint32_t> idx(l.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint32_t>(i);
  auto greater = [&](uint32_t a, uint32_t b) {
    float x = std::isnan(l[a]) ? -std::numeric_limits<float>::infinity() : l[a];
    float y = std::isnan(l[b]) ? -std::numeric_limits<float>::infinity() : l[b];
    return x > y || (x == y && a < b);
  };
  std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), greater);
  for (size_t j = k; j < idx.size(); ++j) l[idx[j]] = -std::numeric_limits<float>::infinity();
}

// The nucleus: the fewest most probable tokens whose sum exceeds top_p stay;
// the others become 0. A histogram over the float bits finds the border
// bucket in two passes; only that bucket is sorted.
void cut_nucleus(std::vector<float>& p, float top_p) {
  constexpr int kShift = 19;
  constexpr size_t kBuckets = (0x3f800000u >> kShift) + 1;  // probabilities lie in [0, 1]
  std::array<double, kBuckets> sums{};
  auto bucket = [](float x) { return static_cast<size_t>(std::bit_cast<uint32_t>(x) >> kShift); };
  for (float x : p) {
    if (x > 0) sums[std::min(bucket(x), kBuckets - 1)] += x;
  }
  double cum = 0;
  size_t border = kBuckets;
  for (size_t b = kBuckets; b-- > 0;) {
    if (cum + sums[b] > top_p) {
      border = b;
      break;
    }
    cum += sums[b];
  }
  if (border == kBuckets) return;  // the sum never exceeds top_p: all stay
  std::vector<uint32_t> in_border;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] > 0 && std::min(bucket(p[i]), kBuckets - 1) == border) in_border.push_back(static_cast<uint32_t>(i));
  }
  std::sort(in_border.begin(), in_border.end(), [&](uint32_t a, uint32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
  size_t keep = in_border.size();
  for (size_t j = 0; j < in_border.size(); ++j) {
    cum += p[in_border[j]];
    if (cum > top_p) {
      keep = j + 1;
      break;
    }
  }
  for (size_t j = keep; j < in_border.size(); ++j) p[in_border[j]] = 0;
  for (float& x : p) {
    if (x > 0 && std::min(bucket(x), kBuckets - 1) < border) x = 0;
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
    return static_cast<uint32_t>(argmax_first(logits));
  }
  const float scale = static_cast<float>(1.0 / params.temperature);
  std::vector<float> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = logits[i] * scale;
  if (params.top_k > 0 && params.top_k < n) cut_top_k(p, static_cast<size_t>(params.top_k));
  float m = -std::numeric_limits<float>::infinity();
  for (float x : p) {
    if (!std::isnan(x) && x > m) m = x;
  }
  if (!std::isfinite(m)) return std::unexpected(InferenceError::inference_failed("softmax: no logit is finite"));
  float s = 0;
  for (float& x : p) {
    // A NaN logit counts as impossible.
    x = std::isnan(x) ? 0.0f : std::exp(x - m);
    s += x;
  }
  for (float& x : p) x /= s;
  if (params.top_p < 1.0) {
    cut_nucleus(p, static_cast<float>(params.top_p));
    float kept = 0;
    for (float x : p) kept += x;
    if (kept > 0) {
      for (float& x : p) x /= kept;
    }
  }
  const float u = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f;
  float cum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!(p[i] > 0)) continue;  // a token of probability 0 is never drawn
    cum += p[i];
    if (cum >= u) return static_cast<uint32_t>(i);
  }
  // Rounding left the total below u: the most probable token (the last of equals).
  size_t best = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= p[best]) best = i;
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
