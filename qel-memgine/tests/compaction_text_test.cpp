#include <gtest/gtest.h>

#include "fake_inference.hpp"
#include "golden.hpp"
#include "qel/base/log.hpp"
#include "qel/memgine/compaction.hpp"

namespace qel::memgine {
namespace {

using testing::at_cosine;
using testing::basis;
using testing::golden;

std::vector<MemoryNode> bodies(std::vector<std::string> texts) {
  std::vector<MemoryNode> out;
  for (auto& t : texts) {
    MemoryNode n;
    n.body = std::move(t);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<const MemoryNode*> ptrs(const std::vector<MemoryNode>& nodes) {
  std::vector<const MemoryNode*> out;
  for (const auto& n : nodes) out.push_back(&n);
  return out;
}

TEST(CompactionText, KeywordImportanceTable) {
  const std::string long_text = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                                "fifteen sixteen seventeen eighteen nineteen twenty twentyone";
  struct Case {
    const char* name;
    std::string text;
    float expected;
  } cases[] = {
      {"plain", "nice weather today", 0.0f},
      {"one keyword, digit, question", "we will meet at 5?", 0.35f},
      {"two keywords reach the cut exactly", "We decided on the plan", 0.3f},
      {"keyword counted once", "plan plan plan", 0.15f},
      {"keywords capped at 0.5", "decided agreed will should must budget", 0.5f},
      {"upper case keyword", "DEADLINE moved", 0.15f},
      {"upper case beside non-ASCII letters", "\xC3\x89T\xC3\x89: DECIDED", 0.15f},  // ÉTÉ: DECIDED
      {"substring keyword", "willow trees", 0.15f},
      {"twenty words are not many", long_text.substr(0, long_text.rfind(' ')), 0.0f},
      {"twenty-one words are", long_text, 0.1f},
      {"everything", "decided agreed will should must budget? 42 " + long_text, 0.8f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(keyword_importance(c.text), c.expected) << c.name;
  // Two keywords make exactly the cut: such a turn is not summarized.
  EXPECT_FALSE(keyword_importance("We decided on the plan") < kSummarizeBelow);
}

TEST(CompactionText, SummarizeTurnsTable) {
  struct Case {
    const char* name;
    std::vector<std::string> turns;
    TurnSummary expected;
  } cases[] = {
      {"none", {}, {"", {}}},
      {"one", {"hello"}, {"hello", {}}},
      {"two joined by a space", {"hello", "there"}, {"hello there", {}}},
      {"decision in the middle",
       {"Start", "We agreed on Friday. Nice", "End"},
       {"Start [...1 turns summarized: We agreed on Friday....] End", {"We agreed on Friday."}}},
      {"no key sentence", {"A", "just chatting! fine", "B", "C"}, {"A [...2 turns summarized...] C", {}}},
      {"key sentences from every middle turn, marks and trailing text",
       {"F", "We should test!  Budget is tight? approved it", "Selected the blue one. ok", "L"},
       {"F [...2 turns summarized: We should test. Budget is tight. approved it. Selected the blue one....] L",
        {"approved it.", "Selected the blue one."}}},
      {"each of the six decision words",
       {"F", "We decided x. They agreed y. It is confirmed. Approved z", "Selected w. Bob was assigned the notes", "L"},
       {"F [...2 turns summarized: We decided x. They agreed y. It is confirmed. Approved z. Selected w. Bob was "
        "assigned the notes....] L",
        {"We decided x.", "They agreed y.", "It is confirmed.", "Approved z.", "Selected w.",
         "Bob was assigned the notes."}}},
  };
  for (const auto& c : cases) {
    const auto nodes = bodies(c.turns);
    EXPECT_EQ(summarize_turns(ptrs(nodes)), c.expected) << c.name;
  }
}

TEST(CompactionText, ExtractFactSentencesTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"24 bytes with is", "The server is in Dublin", {"The server is in Dublin."}},
      {"8 bytes with is", "It is ok", {}},
      {"is inside a word", "Thiswaycomes", {"Thiswaycomes."}},
      {"no fact word", "Lovely weather today", {}},
      {"the dots of a marker split like full stops", "[...3 turns were here", {"3 turns were here."}},
      {"several", "Deploys are on Monday! hi. We decided: ship it? x", {"Deploys are on Monday.", "We decided: ship it."}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_fact_sentences(c.text), c.expected) << c.name;
}

TEST(CompactionText, ChunksWithoutEmbeddingsAreConsecutiveGroups) {
  std::vector<ChunkItem> items;
  for (NodeIndex i = 0; i < 19; ++i) items.push_back({i, {}});
  const auto chunks = chunk_by_similarity(items, 8, kChunkSimilarity);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 8u);
  EXPECT_EQ(chunks[1].front(), 8u);
  EXPECT_EQ(chunks[2], (std::vector<NodeIndex>{16, 17, 18}));
}

TEST(CompactionText, ChunksByTopic) {
  const auto topic_a = basis(0);
  const auto topic_b = basis(5);
  const auto edge = at_cosine(0, 0.65f);  // exactly at the threshold: not similar
  const auto close = at_cosine(0, 0.9f);
  struct Case {
    const char* name;
    std::vector<std::pair<NodeIndex, std::vector<float>>> items;
    std::size_t size;
    std::vector<std::vector<NodeIndex>> expected;
  } cases[] = {
      {"two topics interleaved", {{1, topic_a}, {2, topic_b}, {3, topic_a}, {4, topic_b}}, 8, {{1, 3}, {2, 4}}},
      {"similarity equal to the threshold starts a chunk", {{1, topic_a}, {2, edge}}, 8, {{1}, {2}}},
      {"above the threshold joins", {{1, topic_a}, {2, close}}, 8, {{1, 2}}},
      {"ninth similar item starts a new chunk",
       {{1, topic_a}, {2, topic_a}, {3, topic_a}, {4, topic_a}, {5, topic_a}, {6, topic_a}, {7, topic_a}, {8, topic_a},
        {9, topic_a}},
       8,
       {{1, 2, 3, 4, 5, 6, 7, 8}, {9}}},
      {"no embedding joins the last open chunk", {{1, topic_a}, {2, topic_b}, {3, {}}, {4, topic_a}}, 8, {{1, 4}, {2, 3}}},
      {"no embedding after a full chunk starts one", {{1, topic_a}, {2, {}}, {3, {}}, {4, topic_a}}, 2, {{1, 2}, {3}, {4}}},
      {"a tie goes to the earlier chunk", {{1, topic_a}, {2, topic_b}, {3, at_cosine(0, 0.7071068f)}}, 8, {{1, 3}, {2}}},
      {"size 0 counts as 1", {{1, topic_a}, {2, topic_a}}, 0, {{1}, {2}}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkItem> items;
    for (const auto& [n, e] : c.items) items.push_back({n, e});
    EXPECT_EQ(chunk_by_similarity(items, c.size, kChunkSimilarity), c.expected) << c.name;
  }
}

TEST(CompactionText, ChunkCentroidIsTheRunningMean) {
  // e0 joins, then a vector at cosine 0.9 pulls the centroid toward e1; a third
  // item close to e1 only (0.43 to e0, 0.72 to the mean) joins because of it.
  const auto a = basis(0);
  const auto b = at_cosine(0, 0.9f);
  std::vector<float> c(testing::kDims, 0.0f);
  c[0] = 0.6f;
  c[1] = 0.8f;
  std::vector<ChunkItem> items = {{1, a}, {2, b}, {3, c}};
  EXPECT_EQ(chunk_by_similarity(items, 8, kChunkSimilarity), (std::vector<std::vector<NodeIndex>>{{1, 2, 3}}));
  // Without the middle item it would not have joined.
  std::vector<ChunkItem> two = {{1, a}, {3, c}};
  EXPECT_EQ(chunk_by_similarity(two, 8, kChunkSimilarity), (std::vector<std::vector<NodeIndex>>{{1}, {3}}));
}

TEST(CompactionText, SimilarToAny) {
  const auto fact = basis(0);
  const auto near = at_cosine(0, 0.9f);
  const auto far = at_cosine(0, 0.85f);
  const std::vector<float> shorter = {1.0f, 0.0f};
  const auto other = basis(3);
  const std::vector<std::span<const float>> known = {other, fact};
  EXPECT_TRUE(similar_to_any(near, known, kRedundantSimilarity));
  EXPECT_FALSE(similar_to_any(far, known, kRedundantSimilarity));  // not strictly above
  EXPECT_FALSE(similar_to_any({}, known, kRedundantSimilarity));
  EXPECT_FALSE(similar_to_any(shorter, known, kRedundantSimilarity));
  EXPECT_FALSE(similar_to_any(near, {}, kRedundantSimilarity));
}

TEST(CompactionText, ParseCompactionResultTable) {
  struct Case {
    const char* name;
    std::string answer;
    CompactionResult expected;
  } cases[] = {
      {"fenced object", "Sure!\n```json\n{\"summary\": \"S\", \"key_facts\": [\"a\", \"b\"]}\n```", {"S", {"a", "b"}}},
      {"bare object with extra keys", R"({"key_facts":[],"summary":"S","mood":"ok"})", {"S", {}}},
      {"prose without braces", "  The team chatted about lunch.\n", {"The team chatted about lunch.", {}}},
      {"missing key", R"( {"summary":"S"} )", {R"({"summary":"S"})", {}}},
      {"wrong type", R"({"summary":"S","key_facts":"a"})", {R"({"summary":"S","key_facts":"a"})", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_compaction_result(c.answer), c.expected) << c.name;
}

TEST(CompactionText, PromptsAreExact) {
  const auto nodes = bodies({"Hi there", "Let's ship on Friday", "ok"});
  EXPECT_EQ(chunk_summary_prompt(ptrs(nodes)), golden("chunk_summary_prompt.txt"));
  const std::vector<std::string> summaries = {"First summary.", "Second one."};
  EXPECT_EQ(fact_extraction_prompt(summaries), golden("fact_extraction_prompt.txt"));
  const ModelPrompt p = compaction_model_prompt("x");
  EXPECT_EQ(p.temperature, 0.2);
  EXPECT_EQ(p.top_p, 0.9);
  EXPECT_EQ(p.max_tokens, 1024u);
}

TEST(CompactionText, LogCompactionEvent) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped(sink);
  log_compaction(CompactionStats{0, 0, 3, 2, 0, 100, 50}, "semantic");  // promotion alone: no event
  EXPECT_TRUE(sink->events().empty());
  log_compaction(CompactionStats{0, 0, 0, 0, 2, 0, 0}, "semantic");
  log_compaction(CompactionStats{8, 1, 2, 1, 0, 400, 100}, "semantic");
  const auto events = sink->events_with_message("conversation compaction completed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("compression_ratio")->to_string(), "1");
  const log::Event& e = events[1];
  EXPECT_EQ(e.level, log::Level::info);
  EXPECT_EQ(e.target, "qel_memgine::compaction");
  std::vector<std::string> fields;
  for (const auto& f : e.fields) fields.push_back(f.key + "=" + f.value.to_string());
  EXPECT_EQ(fields, (std::vector<std::string>{"layer=semantic", "tokens_before=400", "tokens_after=100",
                                              "turns_summarized=8", "summaries_created=1", "facts_extracted=2",
                                              "summaries_promoted=1", "redundant_dropped=0",
                                              "compression_ratio=0.25"}));
}

}  // namespace
}  // namespace qel::memgine
