// The classification prompt and the scoring of the model's answer.
#include <gtest/gtest.h>

#include <cmath>

#include "qel/base/json_record.hpp"
#include "qel/inference/engine/tasks/classify.hpp"

namespace qel::inference {
namespace {

TEST(ClassifyPrompt, NumbersTheLabelsOnePerLine) {
  EXPECT_EQ(classify_prompt({"spam", "not spam"}, "buy now"),
            "Classify the following text into one of these categories:\n1. spam\n2. not spam\n\n"
            "Text: buy now\n\nRespond with ONLY the category name, nothing else.");
  EXPECT_EQ(classify_prompt({}, "t"),
            "Classify the following text into one of these categories:\n\n\nText: t\n\n"
            "Respond with ONLY the category name, nothing else.");
}

TEST(ClassifyParams, GreedyThirtyTwoTokens) {
  const GenerateParams p = classify_params();
  EXPECT_EQ(p.temperature, 0.0);
  EXPECT_EQ(p.top_p, 0.9);
  EXPECT_EQ(p.max_tokens, 32u);
  EXPECT_EQ(p.thinking, ThinkingMode::Auto);
  EXPECT_TRUE(p.stop.empty());
}

TEST(ScoreLabels, TableOfAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> labels;
    std::vector<ClassifyResult> expected;
  } cases[] = {
      {"exact, case and blanks ignored", "  SPORTS\n", {"politics", "Sports"}, {{"Sports", 1.0}, {"politics", 0.0}}},
      {"one-word exact, two-word half matched", "fruit", {"green fruit", "fruit"},
       {{"fruit", 0.8}, {"green fruit", 0.2}}},
      {"contained", "the answer is spam.", {"ham", "spam"}, {{"spam", 1.0}, {"ham", 0.0}}},
      {"nothing matches", "dunno", {"a b", "c"}, {{"a b", 0.0}, {"c", 0.0}}},
      {"ties keep label order", "x", {"p", "q"}, {{"p", 0.0}, {"q", 0.0}}},
      {"no labels", "anything", {}, {}},
      {"unicode lower-casing", "\xc3\x89T\xc3\x89", {"\xc3\xa9t\xc3\xa9"}, {{"\xc3\xa9t\xc3\xa9", 1.0}}},
  };
  for (const auto& c : cases) {
    auto got = score_labels(c.answer, c.labels);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.expected[i].label) << c.name;
      EXPECT_NEAR(got[i].score, c.expected[i].score, 1e-12) << c.name;
    }
  }
}

TEST(ClassifyResultJson, RecordAndValueForms) {
  ClassifyResult r{"a\"b", 1.0};
  EXPECT_EQ(json::to_string(r), R"({"label":"a\"b","score":1.0})");
  EXPECT_EQ(json::to_string(r.to_value()), R"({"label":"a\"b","score":1.0})");
  r.score = std::nan("");
  EXPECT_EQ(json::to_string(r), R"({"label":"a\"b","score":null})");
  EXPECT_EQ(json::to_string(r.to_value()), R"({"label":"a\"b","score":null})");
}

}  // namespace
}  // namespace qel::inference
