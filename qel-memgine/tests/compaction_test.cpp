#include <gtest/gtest.h>

#include <map>

#include "fake_inference.hpp"
#include "qel/base/log.hpp"
#include "qel/memgine/compaction.hpp"
#include "qel/memgine/embedding_queue.hpp"
#include "qel/memgine/engine.hpp"
#include "test_util.hpp"

namespace qel::memgine {
namespace {

using testing::at;
using testing::at_cosine;
using testing::basis;
using testing::FakeInference;
using testing::run;

// The default conversation budget is 8000 x 0.3 = 2400 tokens of 4 bytes: the
// soft threshold lies at 1680 tokens, the hard one at 2280.
constexpr std::size_t kBudget = 2400;

// A long unimportant body: no keyword, digit or question mark, two words.
std::string filler(std::string_view head, std::size_t tokens) {
  return std::string(head) + " " + std::string(tokens * 4 - head.size() - 1, 'z');
}

struct Conversation : testing::Fixture {
  std::shared_ptr<FakeInference> model;
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped{sink};

  explicit Conversation(bool with_model) {
    if (with_model) {
      model = std::make_shared<FakeInference>();
      engine.set_inference(model);
    }
    clock->set_now(at(1000));
  }

  NodeIndex turn(std::string body, std::int64_t second) {
    const NodeIndex n = node(NodeType::conversation_turn, 3, "user", body, second);
    made[n] = std::move(body);
    return n;
  }
  NodeIndex summary(std::string body, std::int64_t second) {
    const NodeIndex n = node(NodeType::conversation_summary, 3, "summary", body, second);
    made[n] = std::move(body);
    return n;
  }
  // Six newest turns of `tokens` each: never considered, they fill the layer.
  std::vector<NodeIndex> recent(std::size_t tokens) {
    std::vector<NodeIndex> out;
    for (int k = 0; k < 6; ++k) out.push_back(turn(filler("recent" + std::string(1, char('a' + k)), tokens), 100 + k));
    return out;
  }
  void set_vector(NodeIndex n, std::vector<float> v) { model->vectors[embedding_text(get(n))] = std::move(v); }
  CompactionStats compact() { return run(engine.compact_conversation()); }
  std::vector<log::Event> events() const { return sink->events_with_message("conversation compaction completed"); }
  // The node made at n is still there (a removed node's slot may already
  // hold a new node).
  bool alive(NodeIndex n) const {
    const MemoryNode* node = engine.graph.node(n);
    return node && node->body == made.at(n);
  }
  std::map<NodeIndex, std::string> made;
  // Facts stored by compaction: (node id, body), in facts-list order.
  std::vector<std::pair<std::string, std::string>> extracted() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [i, node] : engine.current_facts()) {
      if (node->subject == "conversation_extract") out.emplace_back(*node->id, node->body);
    }
    return out;
  }
};

TEST(Compaction, UnderTheSoftThresholdNothingChanges) {
  Conversation c(true);
  for (int k = 0; k < 10; ++k) c.turn(filler("t" + std::string(1, char('a' + k)), 100), k);  // 1000 tokens: 0.42
  c.engine.embed_queue = {3};
  const auto stats = c.compact();
  EXPECT_EQ(stats, (CompactionStats{0, 0, 0, 0, 0, 1000, 1000}));
  EXPECT_EQ(c.engine.graph.graph.node_count(), 10u);
  EXPECT_TRUE(c.model->batches.empty());
  EXPECT_EQ(c.engine.embed_queue, (std::vector<NodeIndex>{3}));
  EXPECT_TRUE(c.events().empty());
}

TEST(Compaction, ZeroBudgetDoesNothing) {
  MemgineConfig config;
  config.token_budget = 0;
  auto engine = *Memgine::create(config);
  MemoryNode n;
  n.node_type = NodeType::conversation_turn;
  n.layer = 3;
  n.body = filler("x", 3000);
  engine.add_node(n);
  EXPECT_EQ(run(engine.compact_conversation()), CompactionStats{});
}

TEST(Compaction, SixTurnsAtTheHardThresholdOnlyPromote) {
  Conversation c(false);
  const auto turns = c.recent(kBudget / 6);  // ratio 1.0
  const auto s = c.summary("The server is in Dublin. Nice. Ports are fixed", 5);
  const auto stats = c.compact();
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_EQ(stats.summaries_promoted, 1u);
  EXPECT_EQ(stats.facts_extracted, 2u);
  EXPECT_EQ(stats.tokens_before, kBudget + 11);
  EXPECT_EQ(stats.tokens_after, kBudget);
  EXPECT_FALSE(c.alive(s));
  for (NodeIndex t : turns) EXPECT_TRUE(c.alive(t));
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:summary:1767226600:0", "The server is in Dublin."},
                               {"compacted:summary:1767226600:1", "Ports are fixed."}}));
  const MemoryNode& fact = c.get(*c.engine.find_node_by_id("compacted:summary:1767226600:0"));
  EXPECT_EQ(fact.authority, "derived");
  EXPECT_EQ(fact.created_at, at(1000));
  EXPECT_TRUE(c.events().empty());  // promotion alone emits nothing
}

// An assignment is a decision: the turn that records it leaves a fact behind.
TEST(Compaction, AnAssignmentTurnIsExtractedAsAFact) {
  Conversation c(false);
  c.turn("Start of chat", 10);
  c.turn("Bob was assigned the release notes", 11);
  c.turn("hmm", 12);
  c.turn("End bit", 13);
  c.recent(300);
  const auto stats = c.compact();
  EXPECT_EQ(stats.turns_summarized, 4u);
  EXPECT_EQ(stats.facts_extracted, 1u);
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:conv:1767225610:0", "Bob was assigned the release notes."}}));
}

TEST(Compaction, WithoutAModelOldUnimportantTurnsBecomeOneSummary) {
  Conversation c(false);
  const NodeIndex t0 = c.turn("Start of chat", 10);
  const NodeIndex t1 = c.turn("We agreed on Friday. Nice", 11);
  const NodeIndex keep = c.turn("we will meet at 5?", 12);  // 0.35: important
  const NodeIndex t3 = c.turn("hmm", 13);
  const NodeIndex t4 = c.turn("End bit", 14);
  const auto recent = c.recent(300);  // 1800 + small: ratio 0.76
  const auto stats = c.compact();

  EXPECT_EQ(stats.turns_summarized, 4u);
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(stats.facts_extracted, 1u);
  EXPECT_EQ(stats.summaries_promoted, 0u);
  for (NodeIndex t : {t0, t1, t3, t4}) EXPECT_FALSE(c.alive(t));
  EXPECT_TRUE(c.alive(keep));
  for (NodeIndex t : recent) EXPECT_TRUE(c.alive(t));

  const auto summaries = c.engine.layer_nodes(3);
  const auto it = std::find_if(summaries.begin(), summaries.end(),
                               [](const NodeEntry& e) { return e.second->node_type == NodeType::conversation_summary; });
  ASSERT_NE(it, summaries.end());
  const MemoryNode& s = *it->second;
  EXPECT_EQ(s.body, "Start of chat [...2 turns summarized: We agreed on Friday....] End bit");
  EXPECT_EQ(s.subject, "summary");
  EXPECT_EQ(s.authority, "derived");
  EXPECT_EQ(s.created_at, at(10));
  EXPECT_FALSE(s.id);
  EXPECT_TRUE(c.engine.embed_queue.empty());  // nothing is queued without a model
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:conv:1767225610:0", "We agreed on Friday."}}));

  // The chain runs through the summary in time order.
  EXPECT_EQ(*c.engine.graph.last_conversation, recent.back());
  EXPECT_EQ(testing::out_edges(c.engine, it->first),
            (std::vector<std::pair<NodeIndex, EdgeKind>>{{keep, EdgeKind::follows}}));

  EXPECT_EQ(stats.tokens_after, c.engine.conversation_tokens());
  const auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("turns_summarized")->to_string(), "4");
  EXPECT_EQ(events[0].field("layer")->to_string(), "semantic");
}

TEST(Compaction, ModelSummarisesEachTopicAndFallsBackWhenACallFails) {
  Conversation c(true);
  const NodeIndex a1 = c.turn("Launch talk", 10);
  const NodeIndex b1 = c.turn("Lunch talk", 11);
  const NodeIndex a2 = c.turn("More launch talk", 12);
  const NodeIndex b2 = c.turn("Lunch again", 13);
  const NodeIndex b3 = c.turn("Soup maybe", 14);
  c.recent(300);
  c.set_vector(a1, basis(0));
  c.set_vector(a2, at_cosine(0, 0.9f));
  c.set_vector(b1, basis(10));
  c.set_vector(b2, basis(10));
  c.set_vector(b3, at_cosine(10, 0.8f));
  c.model->answers.push_back("```json\n{\"summary\": \"Launch on Friday\", \"key_facts\": [\"Launch is Friday\", "
                             "\"Ann owns it\"]}\n```");
  c.model->answers.push_back(std::unexpected(std::string("model down")));
  const auto stats = c.compact();

  // Every turn without a vector is embedded first, in time order, as documents.
  ASSERT_GE(c.model->batches.size(), 1u);
  const EmbedBatch& first = c.model->batches[0];
  EXPECT_EQ(first.texts.size(), 11u);
  EXPECT_EQ(first.texts[0], "user: Launch talk");
  EXPECT_EQ(first.texts[4], "user: Soup maybe");
  EXPECT_FALSE(first.is_query);
  EXPECT_FALSE(first.instruction);

  ASSERT_EQ(c.model->prompts.size(), 2u);
  MemoryNode n1, n2;
  n1.body = "Launch talk";
  n2.body = "More launch talk";
  std::vector<const MemoryNode*> launch_nodes = {&n1, &n2};
  EXPECT_EQ(c.model->prompts[0].prompt, chunk_summary_prompt(launch_nodes));
  EXPECT_EQ(c.model->prompts[0].temperature, 0.2);
  EXPECT_EQ(c.model->prompts[0].max_tokens, 1024u);
  EXPECT_NE(c.model->prompts[1].prompt.find("## Conversation\nLunch talk\nLunch again\nSoup maybe\n"),
            std::string::npos);

  EXPECT_EQ(stats.turns_summarized, 5u);
  EXPECT_EQ(stats.summaries_created, 2u);
  EXPECT_EQ(stats.facts_extracted, 2u);
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:conv:1767225610:0", "Launch is Friday"},
                               {"compacted:conv:1767225610:1", "Ann owns it"}}));
  std::vector<std::string> bodies;
  for (const auto& [i, node] : c.engine.layer_nodes(3)) {
    if (node->node_type == NodeType::conversation_summary) bodies.push_back(node->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"Launch on Friday", "Lunch talk [...1 turns summarized...] Soup maybe"}));
  // The new summaries and facts were embedded at the end of the pass.
  ASSERT_EQ(c.model->batches.size(), 2u);
  EXPECT_EQ(c.model->batches[1].texts,
            (std::vector<std::string>{"summary: Launch on Friday", "conversation_extract: Launch is Friday",
                                      "conversation_extract: Ann owns it",
                                      "summary: Lunch talk [...1 turns summarized...] Soup maybe"}));
  EXPECT_TRUE(c.engine.embed_queue.empty());
}

TEST(Compaction, TurnsThatRepeatAFactAreDropped) {
  Conversation c(true);
  const auto fact = c.fact("f1", "capital", "Paris is the capital");
  const NodeIndex same = c.turn("Paris is the capital, right", 10);
  const NodeIndex near_miss = c.turn("Paris is nice", 11);
  const auto recent = c.recent(300);
  c.set_vector(fact, basis(0));
  c.set_vector(same, at_cosine(0, 0.9f));
  c.set_vector(near_miss, at_cosine(0, 0.85f));
  c.model->answers.push_back(R"({"summary":"Paris chat","key_facts":[]})");
  const auto stats = c.compact();
  EXPECT_EQ(stats.redundant_dropped, 1u);
  EXPECT_FALSE(c.alive(same));
  EXPECT_FALSE(c.alive(near_miss));  // not a repeat, but unimportant: summarized
  EXPECT_EQ(stats.turns_summarized, 1u);
  for (NodeIndex t : recent) EXPECT_TRUE(c.alive(t));
  EXPECT_EQ(c.events().at(0).field("redundant_dropped")->to_string(), "1");
}

TEST(Compaction, WithoutVectorsNoTurnIsARepeat) {
  Conversation c(false);
  c.fact("f1", "capital", "Paris is the capital");
  c.turn("Paris is the capital", 10);
  c.recent(300);
  EXPECT_EQ(c.compact().redundant_dropped, 0u);
}

TEST(Compaction, OnlyRepeatsDroppedStillEmitsTheEvent) {
  Conversation c(true);
  const auto fact = c.fact("f1", "k", "v");
  const NodeIndex r1 = c.turn("repeat one", 10);
  const NodeIndex r2 = c.turn("repeat two", 11);
  c.recent(300);
  c.set_vector(fact, basis(0));
  c.set_vector(r1, basis(0));
  c.set_vector(r2, at_cosine(0, 0.95f));
  const auto stats = c.compact();
  EXPECT_EQ(stats.redundant_dropped, 2u);
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_TRUE(c.model->prompts.empty());
  const auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("turns_summarized")->to_string(), "0");
}

TEST(Compaction, StillOverTheSoftThresholdTheLessImportantHalfGoes) {
  Conversation c(true);
  const auto fact = c.fact("f1", "k", "v");
  const NodeIndex repeat = c.turn("a repeat", 10);
  const NodeIndex most = c.turn("We decided the plan and must commit by 5?", 11);  // 0.6 + 0.2
  const NodeIndex least = c.turn("We decided the plan", 12);                        // 0.3
  const NodeIndex middle = c.turn("We decided the plan at 5", 13);                  // 0.4
  const auto recent = c.recent(300);
  c.set_vector(fact, basis(0));
  c.set_vector(repeat, basis(0));
  c.model->answers.push_back(std::unexpected(std::string("busy")));
  const auto stats = c.compact();
  EXPECT_EQ(stats.redundant_dropped, 1u);
  EXPECT_EQ(stats.turns_summarized, 1u);  // floor(3 / 2)
  EXPECT_FALSE(c.alive(least));
  EXPECT_TRUE(c.alive(most));
  EXPECT_TRUE(c.alive(middle));
  // One turn alone: the fallback summary is its body.
  std::vector<std::string> bodies;
  for (const auto& [i, node] : c.engine.layer_nodes(3)) {
    if (node->node_type == NodeType::conversation_summary) bodies.push_back(node->body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"We decided the plan"}));
}

TEST(Compaction, ImportantTurnsAloneAreKept) {
  Conversation c(false);
  const NodeIndex t = c.turn("We decided the plan", 10);  // exactly 0.3
  c.recent(300);
  const auto stats = c.compact();
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_TRUE(c.alive(t));
  EXPECT_TRUE(c.events().empty());
}

TEST(Compaction, PendingSummaryIsReused) {
  Conversation c(true);
  const NodeIndex t0 = c.turn("one", 10);
  const NodeIndex t1 = c.turn("two", 11);
  c.recent(300);
  c.engine.pending_summaries.push_back(PendingSummary{{999}, "gone", {"x"}});
  c.engine.pending_summaries.push_back(PendingSummary{{t0, t1, 998}, "reused summary", {"reused fact"}});
  for (NodeIndex t : {t0, t1}) c.set_vector(t, basis(0));
  const auto stats = c.compact();
  EXPECT_TRUE(c.model->prompts.empty());
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:conv:1767225610:0", "reused fact"}}));
  EXPECT_TRUE(c.engine.pending_summaries.empty());  // the stale record went too
}

TEST(Compaction, HardThresholdPromotesOldAndNewSummariesThroughTheModel) {
  Conversation c(true);
  const NodeIndex old_summary = c.summary("Earlier we set the port.", 5);
  c.set_vector(c.turn("Chat one", 10), basis(0));
  c.set_vector(c.turn("Chat two", 11), basis(0));
  c.recent(kBudget / 6);  // ratio above 1.0
  c.model->answers.push_back(R"({"summary":"Two chats","key_facts":["Chats happened"]})");
  c.model->answers.push_back(R"({"summary":"dropped","key_facts":["Port is 8080","Chats happened"]})");
  const auto stats = c.compact();
  ASSERT_EQ(c.model->prompts.size(), 2u);
  const std::vector<std::string> texts = {"Earlier we set the port.", "Two chats"};
  EXPECT_EQ(c.model->prompts[1].prompt, fact_extraction_prompt(texts));
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(stats.summaries_promoted, 2u);
  EXPECT_EQ(stats.facts_extracted, 3u);
  EXPECT_FALSE(c.alive(old_summary));
  for (const auto& [i, node] : c.engine.layer_nodes(3)) EXPECT_NE(node->node_type, NodeType::conversation_summary);
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:conv:1767225610:0", "Chats happened"},
                               {"compacted:summary:1767226600:0", "Port is 8080"},
                               {"compacted:summary:1767226600:1", "Chats happened"}}));
}

TEST(Compaction, FailedPromotionCallFallsBackToFactSentences) {
  Conversation c(true);
  c.summary("The port is 8080. ok", 5);
  c.recent(kBudget / 6);
  c.model->answers.push_back(std::unexpected(std::string("down")));
  const auto stats = c.compact();
  EXPECT_EQ(stats.summaries_promoted, 1u);
  EXPECT_EQ(c.extracted(), (std::vector<std::pair<std::string, std::string>>{
                               {"compacted:summary:1767226600:0", "The port is 8080."}}));
}

}  // namespace
}  // namespace qel::memgine
