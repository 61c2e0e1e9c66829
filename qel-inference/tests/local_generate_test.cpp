// Chat template, reasoning-block removal, the sampler, incremental decoding
// and the local token loop, on a scripted model.
#include <gtest/gtest.h>

#include <map>

#include "qel/inference/engine/tasks/generate.hpp"
#include "scripted_model.hpp"

namespace qel::inference {
namespace {

using testing::ScriptedModel;

// ------------------------------------------------------------- chat template

TEST(ChatTemplate, Cases) {
  struct Case {
    const char* what;
    std::string prompt;
    std::optional<std::string> context;
    ThinkingMode mode;
    std::string expected;
  };
  const std::string sys = "<|im_start|>system\nYou are a helpful assistant.";
  const std::string ctx = " Use the following context to inform your response.\n\n";
  const std::string user = "<|im_end|>\n<|im_start|>user\n";
  const std::string asst = "<|im_end|>\n<|im_start|>assistant\n";
  const std::vector<Case> cases{
      {"auto, no context", "Hi", std::nullopt, ThinkingMode::Auto, sys + user + "Hi" + asst},
      {"off with context", "Hi", "C", ThinkingMode::Off,
       sys + ctx + "C\n/no_think" + user + "Hi" + asst + "<think>\n\n</think>\n\n"},
      {"on", "Hi", std::nullopt, ThinkingMode::On, sys + "\n/think" + user + "Hi" + asst},
      {"empty context still selects the context opening", "Hi", "", ThinkingMode::Off,
       sys + ctx + "\n/no_think" + user + "Hi" + asst + "<think>\n\n</think>\n\n"},
      {"formatted prompt passes through", "x<|im_start|>y", "C", ThinkingMode::Off, "x<|im_start|>y"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_chat_template(c.prompt, c.context, c.mode), c.expected) << c.what;
}

TEST(StripThink, Cases) {
  const std::string closed = "<think>plan</think>\n\n  Answer \n";
  for (ThinkingMode m : {ThinkingMode::Auto, ThinkingMode::Off}) {
    EXPECT_EQ(strip_think(closed, m), "Answer \n");
    EXPECT_EQ(strip_think("<think>never closed", m), "");
    EXPECT_EQ(strip_think("plain", m), "plain");
    EXPECT_EQ(strip_think("a</think>\u00a0b</think>c", m), "b</think>c");
  }
  for (const char* t : {"<think>plan</think>\n\n  Answer \n", "<think>never closed", "plain"}) {
    EXPECT_EQ(strip_think(t, ThinkingMode::On), t);
  }
}

// ------------------------------------------------------------------- sampler

GenerateParams params(double temperature, uint64_t top_k = 0, double top_p = 1.0) {
  GenerateParams p;
  p.temperature = temperature;
  p.top_k = top_k;
  p.top_p = top_p;
  return p;
}

// Which tokens the sampler can ever draw, over many draws.
std::map<uint32_t, int> histogram(const std::vector<float>& logits, const GenerateParams& p, int draws = 4000) {
  Rng rng(42);
  std::map<uint32_t, int> h;
  for (int i = 0; i < draws; ++i) {
    auto t = sample_next_token(logits, p, rng);
    EXPECT_TRUE(t.has_value());
    ++h[*t];
  }
  return h;
}

TEST(Sampler, GreedyAtZeroOrNegativeTemperatureDrawsNothing) {
  const std::vector<float> logits{0.1f, 3.0f, 3.0f, -1.0f};
  for (double t : {0.0, -1.0}) {
    Rng rng(7);
    Rng untouched(7);
    auto tok = sample_next_token(logits, params(t), rng);
    ASSERT_TRUE(tok);
    EXPECT_EQ(*tok, 1u) << "the first of equal maxima";
    EXPECT_EQ(rng.next_u64(), untouched.next_u64()) << "no random value consumed";
  }
}

TEST(Sampler, TopKKeepsExactlyK) {
  const std::vector<float> logits{1.0f, 5.0f, 4.0f, 3.0f, 2.0f, 0.5f};
  for (uint64_t k : {1u, 2u, 3u, 5u}) {
    auto h = histogram(logits, params(5.0, k));
    EXPECT_EQ(h.size(), k) << "k=" << k;
    for (const auto& [tok, n] : h) EXPECT_LT(tok, 1 + k) << "only the k greatest logits (ids 1..k)";
  }
  // k at or beyond the vocabulary: no cut.
  EXPECT_EQ(histogram(logits, params(50.0, 6), 20000).size(), 6u);
}

TEST(Sampler, NucleusKeepsTheSmallestSetAboveTopP) {
  // Probabilities 0.5, 0.3, 0.15, 0.05 at temperature 1.
  const std::vector<float> logits{std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
  auto h = histogram(logits, params(1.0, 0, 0.9), 20000);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_EQ(h.count(3), 0u);
  EXPECT_NEAR(h[0] / 20000.0, 0.5 / 0.95, 0.02);
  EXPECT_NEAR(h[1] / 20000.0, 0.3 / 0.95, 0.02);
  // top_p 0: only the most probable token.
  auto only = histogram(logits, params(1.0, 0, 0.0));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only.begin()->first, 0u);
}

TEST(Sampler, ZeroProbabilityIsNeverDrawn) {
  // A draw of u = 0 must not pick token 0 when its probability is 0.
  const float ninf = -std::numeric_limits<float>::infinity();
  const std::vector<float> logits{ninf, ninf, 1.0f, 1.0f};
  // Many seeds: their first draws cover u near 0.
  std::map<uint32_t, int> h;
  for (uint64_t seed = 0; seed < 2000; ++seed) {
    Rng rng(seed);
    auto t = sample_next_token(logits, params(1.0), rng);
    ASSERT_TRUE(t);
    ++h[*t];
  }
  EXPECT_EQ(h.count(0), 0u);
  EXPECT_EQ(h.count(1), 0u);
  // Tokens cut by top_k become impossible too.
  auto cut = histogram({3.0f, 2.9f, 2.8f, 2.7f}, params(100.0, 2));
  EXPECT_EQ(cut.count(2) + cut.count(3), 0u);
}

TEST(Sampler, TemperatureSharpens) {
  const std::vector<float> logits{1.0f, 2.0f};
  auto hot = histogram(logits, params(10.0), 20000);
  auto cold = histogram(logits, params(0.2), 20000);
  EXPECT_GT(hot[0], 8000);   // near even
  EXPECT_LT(cold[0], 200);   // e^-5 of the mass
}

TEST(Sampler, InjectedGeneratorIsReproducible) {
  std::vector<float> logits(1000);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 17) * 0.3f;
  Rng a(99), b(99);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(*sample_next_token(logits, params(0.8, 40, 0.9), a), *sample_next_token(logits, params(0.8, 40, 0.9), b));
  }
}

TEST(Sampler, RefusesLogitsWithoutAFiniteValue) {
  Rng rng(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(sample_next_token(std::vector<float>{}, params(1.0), rng));
  EXPECT_FALSE(sample_next_token(std::vector<float>{nan, nan}, params(1.0), rng));
  EXPECT_FALSE(sample_next_token(std::vector<float>{nan}, params(0.0), rng));
  // A NaN logit among finite ones is never drawn.
  auto h = histogram({nan, 1.0f, 1.0f}, params(1.0));
  EXPECT_EQ(h.count(0), 0u);
}

// Temperatures too small for 1/T to be a float are the greedy choice, and a
// logit of +inf is the certain choice at any temperature, with or without cuts.
TEST(Sampler, TinyTemperaturesAreGreedyAndInfiniteLogitsCertain) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> logits;
    GenerateParams p;
    uint32_t want;
  };
  const Case cases[] = {
      {{0.5f, 3.0f, 2.9f, 3.0f}, params(1e-39), 1},
      {{0.5f, 3.0f, 2.9f, 3.0f}, params(4.9e-324), 1},
      {{0.5f, 3.0f, nan, 2.9f}, params(1e-45, 2, 0.5), 1},
      {{-inf, -1e30f, -inf}, params(1e-40), 1},
      {{0.5f, inf, 2.0f, inf}, params(1.0), 1},
      {{0.5f, nan, inf}, params(0.7, 2, 0.9), 2},
      {{-inf, inf}, params(1e-40), 1},
      {{1.0f, inf}, params(0.0), 1},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      Rng rng(seed);
      auto got = sample_next_token(c.logits, c.p, rng);
      ASSERT_TRUE(got.has_value()) << "temperature " << c.p.temperature << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.want) << "temperature " << c.p.temperature;
    }
  }
  Rng rng(1);
  EXPECT_FALSE(sample_next_token(std::vector<float>{nan, nan}, params(1e-40), rng).has_value());
}

// The sampler written as plainly as it can be: softmax weights in double, a
// full sort for top-k and for the nucleus (greatest first, equals by
// position), the draw walking the token ids. For a draw u it names the token,
// and it says when the case lies at a rounding edge, where the sampler's
// float sums (relative error growing with the square root of the count) may
// rightly decide the other way.
struct PlainSampler {
  std::vector<double> kept;  // weight per token, 0 when out
  double kept_total = 0;
  double tolerance;          // relative to a sum
  bool border_at_edge = false;

  PlainSampler(const std::vector<float>& logits, const GenerateParams& p)
      : tolerance(1e-6 + 1e-7 * std::sqrt(static_cast<double>(logits.size()))) {
    const size_t n = logits.size();
    double max = -std::numeric_limits<double>::infinity();
    for (float l : logits) {
      if (!std::isnan(l)) max = std::max(max, static_cast<double>(l));
    }
    kept.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      if (!std::isnan(logits[i])) kept[i] = std::exp((logits[i] - max) / p.temperature);
    }
    auto by_logit = [&](size_t a, size_t b) {
      const float la = std::isnan(logits[a]) ? -INFINITY : logits[a];
      const float lb = std::isnan(logits[b]) ? -INFINITY : logits[b];
      return la > lb || (la == lb && a < b);
    };
    if (p.top_k > 0 && p.top_k < n) {
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = i;
      std::sort(order.begin(), order.end(), by_logit);
      for (size_t j = p.top_k; j < n; ++j) kept[order[j]] = 0;
    }
    double total = 0;
    for (double w : kept) total += w;
    kept_total = total;
    if (p.top_p < 1.0) {
      std::vector<size_t> order;
      for (size_t i = 0; i < n; ++i) {
        if (kept[i] > 0) order.push_back(i);
      }
      std::sort(order.begin(), order.end(),
                [&](size_t a, size_t b) { return kept[a] > kept[b] || (kept[a] == kept[b] && a < b); });
      const double target = static_cast<double>(static_cast<float>(p.top_p)) * total;
      double cum = 0;
      size_t stop = order.size();
      for (size_t j = 0; j < order.size(); ++j) {
        border_at_edge |= std::abs(cum + kept[order[j]] - target) < tolerance * total;
        cum += kept[order[j]];
        if (cum > target) {
          stop = j + 1;
          break;
        }
      }
      if (stop < order.size()) {
        // Nearly equal weights on both sides of the border: their order is a rounding matter.
        const double a = kept[order[stop - 1]], b = kept[order[stop]];
        border_at_edge |= a != b && (a - b) / a < 4e-6;
      }
      for (size_t j = stop; j < order.size(); ++j) kept[order[j]] = 0;
      if (stop < order.size()) kept_total = cum;
    }
  }

  // The token for draw u, or nothing when u lies at a rounding edge.
  std::optional<uint32_t> draw(float u) const {
    const double target = static_cast<double>(u) * kept_total;
    double cum = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i] == 0) continue;
      if (std::abs(cum - target) < tolerance * kept_total) return std::nullopt;
      cum += kept[i];
      if (std::abs(cum - target) < tolerance * kept_total) return std::nullopt;
      if (cum >= target) return static_cast<uint32_t>(i);
    }
    return std::nullopt;
  }
};

TEST(Sampler, MatchesAPlainFullSortOverATableOfLogits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ninf = -std::numeric_limits<float>::infinity();
  enum Kind { Spread, Ties, Nans, NegInf, AllEqual, Peaked, OneFinite };
  struct Case {
    Kind kind;
    size_t n;
  };
  const std::vector<Case> cases{
      {Spread, 1},    {Spread, 3},       {Spread, 7},    {Spread, 64},   {Spread, 65},    {Spread, 257},
      {Spread, 1001}, {Spread, 151936},  {Ties, 9},      {Ties, 300},    {Ties, 4099},    {Nans, 13},
      {Nans, 2050},   {NegInf, 5},       {NegInf, 777},  {AllEqual, 9},  {AllEqual, 333}, {Peaked, 3000},
      {Peaked, 151936}, {OneFinite, 6}, {OneFinite, 131},
  };
  struct Params {
    double temperature;
    uint64_t top_k;
    double top_p;
  };
  const std::vector<Params> settings{{0.7, 0, 0.9}, {1.5, 0, 0.5}, {0.7, 0, 0.0},
                                     {1.0, 0, 0.999}, {0.7, 5, 0.9}, {2.0, 40, 1.0}};
  Rng gen(2024);
  auto normal = [&] {
    const double u1 = std::max(gen.next_f64(), 1e-12), u2 = gen.next_f64();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  size_t compared = 0, at_edges = 0;
  for (const Case& c : cases) {
    std::vector<float> logits(c.n);
    for (size_t i = 0; i < c.n; ++i) {
      const double x = normal();
      switch (c.kind) {
        case Spread: logits[i] = static_cast<float>(1.5 * x); break;
        case Ties: logits[i] = static_cast<float>(std::round(2.0 * x) / 2.0); break;
        case Nans: logits[i] = i % 3 == 0 ? nan : static_cast<float>(x); break;
        case NegInf: logits[i] = i % 2 == 1 ? ninf : static_cast<float>(x); break;
        case AllEqual: logits[i] = 0.25f; break;
        case Peaked: logits[i] = static_cast<float>(2.5 * x + (gen.below(500) == 0 ? 18.0 : 0.0)); break;
        case OneFinite: logits[i] = i == c.n / 2 ? -3.0f : (i % 2 ? nan : ninf); break;
      }
    }
    for (const Params& s : settings) {
      const GenerateParams p = params(s.temperature, s.top_k, s.top_p);
      const PlainSampler plain(logits, p);
      const bool edge = plain.border_at_edge;
      for (bool baseline : {false, true}) {
        sampler_use_baseline_width(baseline);
        for (uint64_t seed = 0; seed < 24; ++seed) {
          Rng rng(seed * 7919 + c.n);
          Rng copy = rng;
          const float u = static_cast<float>(copy.next_u32() >> 8) * 0x1.0p-24f;
          auto got = sample_next_token(logits, p, rng);
          ASSERT_TRUE(got) << c.kind << " n=" << c.n;
          ASSERT_LT(*got, c.n);
          EXPECT_GT(plain.kept[*got], 0.0) << "a token out of the cuts: kind " << c.kind << " n=" << c.n
                                           << " top_k " << s.top_k << " top_p " << s.top_p;
          const auto want = plain.draw(u);
          if (edge || !want) {
            ++at_edges;
            continue;
          }
          ++compared;
          EXPECT_EQ(*got, *want) << "kind " << c.kind << " n=" << c.n << " T " << s.temperature << " top_k "
                                 << s.top_k << " top_p " << s.top_p << " u " << u << " baseline " << baseline;
        }
      }
    }
  }
  sampler_use_baseline_width(false);
  EXPECT_GT(compared, 10 * at_edges) << "too few draws away from rounding edges to show anything";
}

// ------------------------------------------------------- incremental decoding

TEST(Utf8Joiner, SplitCharactersArriveWhole) {
  ScriptedModel m;
  const std::string text = "a\u00e9\u4e2d\U0001F600z";  // 1-, 2-, 3- and 4-byte characters
  std::vector<uint32_t> ids;
  Utf8Joiner j;
  std::vector<std::string> pieces;
  for (unsigned char c : text) {
    ids.push_back(ScriptedModel::byte_token(c));
    auto piece = j.push(m, ids);
    ASSERT_TRUE(piece);
    if (!piece->empty()) pieces.push_back(*piece);
  }
  auto rest = j.flush(m, ids);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "\u00e9", "\u4e2d", "\U0001F600", "z"}));
}

TEST(Utf8Joiner, IncompleteDetection) {
  EXPECT_TRUE(ends_incomplete("ab\xE4\xB8"));
  EXPECT_TRUE(ends_incomplete("\xF0\x9F\x98"));
  EXPECT_TRUE(ends_incomplete("x\xEF\xBF\xBD"));
  EXPECT_FALSE(ends_incomplete("x\xE4\xB8\xAD"));
  EXPECT_FALSE(ends_incomplete(""));
  EXPECT_FALSE(ends_incomplete("plain"));
}

// ------------------------------------------------------------ the token loop

GenerateRequest request(std::string prompt, uint64_t max_tokens = 64) {
  GenerateRequest r;
  r.prompt = std::move(prompt);
  r.params.temperature = 0.0;
  r.params.max_tokens = max_tokens;
  r.params.thinking = ThinkingMode::Auto;
  return r;
}

TEST(LocalGenerate, AnswersAndFeedsOneTokenAtItsPosition) {
  ScriptedModel m;
  m.script_text("Hey");
  Rng rng(1);
  auto r = request("<|im_start|>ab");  // formatted: 3 ids
  auto text = local_generate(m, r, rng);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "Hey");
  auto log = m.log();
  EXPECT_EQ(log->clears, 1);
  EXPECT_EQ(log->encoded, std::vector<std::string>{"<|im_start|>ab"});
  // Prompt at 0, then each accepted token at prompt + g - 1.
  EXPECT_EQ(log->forwards, (std::vector<std::pair<size_t, uint32_t>>{{3, 0}, {1, 3}, {1, 4}, {1, 5}}));
}

TEST(LocalGenerate, EndTokensBudgetAndStops) {
  struct Case {
    const char* what;
    std::vector<uint32_t> script;
    uint64_t max_tokens;
    std::vector<std::string> stop;
    bool with_eos;
    std::string expected;
  };
  auto b = [](char c) { return ScriptedModel::byte_token(static_cast<unsigned char>(c)); };
  const std::vector<Case> cases{
      {"first token im_end gives an empty text", {ScriptedModel::kImEnd}, 10, {}, true, ""},
      {"end of text stops", {b('o'), b('k'), ScriptedModel::kEndOfText, b('x')}, 10, {}, true, "ok"},
      {"without <|endoftext|> it is an ordinary token", {b('o'), ScriptedModel::kEndOfText, b('k')}, 10, {}, false, "ok"},
      {"max_tokens 0 gives an empty text", {b('a')}, 0, {}, true, ""},
      {"max_tokens cuts", {b('a'), b('b'), b('c')}, 2, {}, true, "ab"},
      {"a stop text stays in the output", {b('a'), b('X'), b('Y'), b('b')}, 10, {"XY"}, true, "aXY"},
      {"an empty stop text stops after the first token", {b('a'), b('b')}, 10, {""}, true, "a"},
      {"a reasoning block is removed", {b('<'), b('t'), b('h'), b('i'), b('n'), b('k'), b('>'), b('<'), b('/'),
        b('t'), b('h'), b('i'), b('n'), b('k'), b('>'), b(' '), b('A')}, 40, {}, true, "A"},
  };
  for (const auto& c : cases) {
    ScriptedModel m("m", c.with_eos);
    m.script(c.script);
    auto r = request("<|im_start|>p", c.max_tokens);
    r.params.stop = c.stop;
    Rng rng(1);
    auto text = local_generate(m, r, rng);
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

TEST(LocalGenerate, LongPromptsKeepTheirLastTokens) {
  struct Case {
    size_t prompt_ids;
    uint64_t max_tokens;
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{{40000, 4096, 28672}, {30000, 100000, 24576}, {28672, 4096, 28672}}) {
    ScriptedModel m;
    std::string prompt = "<|im_start|>" + std::string(c.prompt_ids - 1, 'x');
    auto r = request(prompt, c.max_tokens);
    Rng rng(1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(local_generate(m, r, rng));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(m.log()->forwards.empty());
    EXPECT_EQ(m.log()->forwards[0].first, c.kept);
    if (c.kept < c.prompt_ids) {
      EXPECT_EQ(err, "[qel-inference] truncating prompt from " + std::to_string(c.prompt_ids) + " to " +
                         std::to_string(c.kept) + " tokens (context_length=32768)\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(LocalGenerate, ErrorsEndTheGeneration) {
  ScriptedModel enc;
  enc.fail_encode();
  Rng rng(1);
  auto r = request("x");
  auto e = local_generate(enc, r, rng);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "tokenization error: scripted encode failure");
  ScriptedModel fwd;
  fwd.script_text("abc");
  fwd.fail_forward_at(3);
  auto f = local_generate(fwd, r, rng);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "inference failed: forward: scripted failure");
}

TEST(LocalGeneration, PiecesJoinToTheAnswer) {
  ScriptedModel m;
  const std::string answer = "\u00e9t\u00e9 \U0001F600!";
  m.script_text(answer);
  auto r = request("<|im_start|>p");
  Rng rng(1);
  auto g = LocalGeneration::start(m, r, rng, {.pieces = true});
  ASSERT_TRUE(g);
  std::vector<std::string> pieces;
  for (;;) {
    auto s = g->next();
    ASSERT_TRUE(s);
    if (!*s) break;
    if (!(*s)->piece.empty()) pieces.push_back((*s)->piece);
  }
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_FALSE(ends_incomplete(p)) << "a piece never ends inside a character";
    joined += p;
  }
  EXPECT_EQ(joined, answer);
  EXPECT_EQ(*g->finish(), answer);
}

}  // namespace
}  // namespace qel::inference
