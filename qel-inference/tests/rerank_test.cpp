// The reranker's prompt, answer scoring and ordering.
#include <gtest/gtest.h>

#include "qel/base/json_record.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/engine/rerank.hpp"

namespace qel::inference {
namespace {

// The comparison covers the whole string, so a changed space, newline or quote in the template
// fails here. The prompt ends after an already closed, empty think block, which leaves the answer
// as the next text to generate.
TEST(RerankPrompt, IsTheWholeChatTextByteForByte) {
  const std::string p = rerank_prompt("find cats", "cats?", "a cat sat");
  EXPECT_EQ(p,
            "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the "
            "Instruct provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n"
            "<|im_start|>user\n<Instruct>: find cats\n<Query>: cats?\n<Document>: a cat sat<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // The system text is 143 bytes between its markers.
  const size_t start = p.find("system\n") + 7;
  // The first end marker closes the system turn, and the 7 added above skips "system" and its
  // newline, so the difference is the length of the system text alone.
  EXPECT_EQ(p.find("<|im_end|>") - start, 143u);
}

// Some literals are split in two because a hex escape swallows every hex digit after it: without
// the split, the b after \xa9 would be read as part of the escape.
TEST(AlnumWords, KeepsAsciiLettersAndDigitsOnePerCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"yes-no", "yes no"},
      {"a\xc3\xa9" "b", "a b"},        // é (two bytes) is one space
      {"\xe2\x82\xac" "1", " 1"},      // € (three bytes)
      {"\xf0\x9f\x98\x80" "x", " x"},  // an emoji (four bytes)
      {"Yes.", "Yes "},
      {"", ""},
      {"\xff" "a", " a"},  // a stray byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(alnum_words(c.in), c.out) << c.in;
}

TEST(RerankScore, DecidesOnTheFirstYesOrNoAmongFiveWords) {
  struct Case {
    const char* answer;
    float score;
    bool warns;
  } cases[] = {
      {"Yes, it does", 1.0f, false},
      {"No.", 0.0f, false},
      {"YES!", 1.0f, false},
      {"well I yes", 1.0f, false},          // the third word
      {"no yes", 0.0f, false},              // the first of the two wins
      {"yesterday nope", 0.5f, true},       // words that only begin with the answer
      {"a b c d e yes", 0.5f, true},        // the sixth word does not count
      {"", 0.5f, true},
      {"maybe", 0.5f, true},
      {"\xc3\xa9yes", 1.0f, false},         // the non-ASCII letter separates words
  };
  for (const auto& c : cases) {
    // Each case gets its own sink, so the warning count checked below belongs to this answer
    // alone. The scoped sink has to be in place before the scoring call.
    auto capture = std::make_shared<log::CaptureSink>(log::Level::trace);
    log::ScopedSink scoped(capture);
    EXPECT_EQ(rerank_score(c.answer, "org/reranker"), c.score) << c.answer;
    auto warned = capture->events_with_message("rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5");
    // This must be an ASSERT, because the code below indexes the first event.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u) << c.answer;
    if (c.warns) {
      EXPECT_EQ(warned[0].level, log::Level::warn);
      EXPECT_EQ(warned[0].target, "qel_inference");
      EXPECT_EQ(*warned[0].field("model")->as_text(), "org/reranker");
      EXPECT_EQ(*warned[0].field("output")->as_text(), c.answer);
    }
  }
}

std::vector<uint64_t> indices(const std::vector<RerankedDocument>& d) {
  std::vector<uint64_t> out;
  for (const auto& x : d) out.push_back(x.index);
  return out;
}

// An absent top_n means no cut, while 0 means an empty result. Scores 0.5, 1, 0.5, 1 give 1, 3, 0,
// 2: the two ones come first, each pair in index order.
TEST(RankDocuments, HighestFirstTiesByIndexThenCut) {
  struct Case {
    std::vector<float> scores;
    std::optional<uint64_t> top_n;
    std::vector<uint64_t> expected;
  } cases[] = {
      {{1.0f, 1.0f, 1.0f}, std::nullopt, {0, 1, 2}},
      {{0.0f, 0.5f, 1.0f}, std::nullopt, {2, 1, 0}},
      {{0.5f, 1.0f, 0.5f, 1.0f}, std::nullopt, {1, 3, 0, 2}},
      {{0.0f, 1.0f, 0.5f}, 2, {1, 2}},
      {{0.0f, 1.0f, 0.5f}, 10, {1, 2, 0}},  // more than there are: all
      {{0.0f, 1.0f, 0.5f}, 0, {}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<RerankedDocument> in;
    // The index is the position in the input, so the expected lists name original positions.
    for (size_t i = 0; i < c.scores.size(); ++i) in.push_back({i, c.scores[i], "d"});
    EXPECT_EQ(indices(rank_documents(in, c.top_n)), c.expected);
  }
}

TEST(RerankResultJson, FieldOrderAndAbsentModel) {
  RerankResult r{{{2, 1.0f, "b \"q\""}, {0, 0.5f, "a"}}, std::string("Qwen3-Reranker-0.6B")};
  EXPECT_EQ(json::to_string(r),
            R"({"ranked":[{"index":2,"score":1.0,"document":"b \"q\""},{"index":0,"score":0.5,"document":"a"}],)"
            R"("model_used":"Qwen3-Reranker-0.6B"})");
  // A missing model drops its key from the JSON instead of writing null, while an empty ranking is
  // still written as an empty array.
  r.model_used.reset();
  r.ranked.clear();
  EXPECT_EQ(json::to_string(r), R"({"ranked":[]})");
}

TEST(RerankParams, GreedyThreeTokensThinkingOff) {
  const GenerateParams p = rerank_params();
  EXPECT_EQ(p.temperature, 0.0);
  // The literal is a double, so a field that stored 0.9 in single precision would not compare
  // equal.
  EXPECT_EQ(p.top_p, 0.9);
  EXPECT_EQ(p.top_k, 0u);
  EXPECT_EQ(p.max_tokens, 3u);
  EXPECT_TRUE(p.stop.empty());
  EXPECT_EQ(p.thinking, ThinkingMode::Off);
  EXPECT_EQ(p.workload, Workload::Interactive);
}

}  // namespace
}  // namespace qel::inference
