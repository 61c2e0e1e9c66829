// The choice of a small local model, and the trace ids of generation attempts.
#include <gtest/gtest.h>

#include "qel/base/log.hpp"
#include <algorithm>

#include "qel/inference/engine/model_engine.hpp"
#include "qel/inference/models/catalog.hpp"
#include "qel/inference/models/outcome_tracker.hpp"
#include "qel/inference/models/router.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

using testing::TempHome;
using testing::write_text;

// Puts a small file in the model's folder, which is enough for the model to count as downloaded.
// The content is the same for each model, so the budget checks rest on the sizes in the table and
// not on the file.
void download(const TempHome& home, const std::string& name) {
  write_text(home.models() / name / "model.gguf", "weights");
}

// The search starts at the preferred model, climbs to larger ones and only then goes down, passing
// over models that are absent or over the budget. With Qwen3-4B preferred and a budget of 1000,
// Qwen3-4B is absent, Qwen3-1.7B is too big, and Qwen3-0.6B is chosen. If nothing qualifies, the
// preferred name comes back even when it is not downloaded or does not fit.
TEST(PickSmallModel, LadderUpwardsThenDownwards) {
  struct Case {
    std::string name;
    std::vector<std::string> downloaded;
    uint64_t budget;
    std::string preferred;
    std::string expected;
  } cases[] = {
      {"preferred acceptable", {"Qwen3-0.6B", "Qwen3-1.7B"}, 100000, "Qwen3-0.6B", "Qwen3-0.6B"},
      {"next rung up", {"Qwen3-1.7B", "Qwen3-4B"}, 100000, "Qwen3-0.6B", "Qwen3-1.7B"},
      {"too big for the budget", {"Qwen3-0.6B", "Qwen3-1.7B"}, 1000, "Qwen3-0.6B", "Qwen3-0.6B"},
      {"budget skips a rung downwards", {"Qwen3-1.7B", "Qwen3-0.6B"}, 1000, "Qwen3-4B", "Qwen3-0.6B"},
      {"nothing downloaded", {}, 100000, "Qwen3-0.6B", "Qwen3-0.6B"},
      {"upwards first from the preferred", {"Qwen3-30B-A3B", "Qwen3-4B"}, 100000, "Qwen3-8B", "Qwen3-30B-A3B"},
      {"then downwards", {"Qwen3-4B", "Qwen3-0.6B"}, 100000, "Qwen3-8B", "Qwen3-4B"},
      {"down to the bottom", {"Qwen3-0.6B"}, 100000, "Qwen3-8B", "Qwen3-0.6B"},
      {"off the ladder starts at the bottom", {"Qwen3-1.7B"}, 100000, "Other", "Qwen3-1.7B"},
      {"nothing fits: preferred back", {"Qwen3-8B"}, 10, "Qwen3-8B", "Qwen3-8B"},
  };
  for (const auto& c : cases) {
    // Each case gets its own home, since a model left over from an earlier case would change the
    // choice.
    TempHome home;
    for (const auto& d : c.downloaded) download(home, d);
    const LocalModelTable table = local_model_table(home.models());
    EXPECT_EQ(pick_small_model(c.budget, c.preferred, table), c.expected) << c.name;
  }
}

TEST(PickSmallModel, OnlyTheFirstEntryOfANameCounts) {
  TempHome home;
  download(home, "Qwen3-0.6B");
  // Both entries share one name and one folder, and only their sizes differ. A search that went on
  // past the first would find size 1 within the budget of 100 and return Qwen3-0.6B in the first
  // check.
  LocalModelTable table{home.models(),
                        {{"Qwen3-0.6B", "", "", "", "", 5000, ModelRole::Small},
                         {"Qwen3-0.6B", "", "", "", "", 1, ModelRole::Small}}};
  EXPECT_EQ(pick_small_model(100, "Qwen3-1.7B", table), "Qwen3-1.7B");  // the first entry is too big
  // A size equal to the budget still fits: 100 against 100 is accepted.
  table.models[0].quantized_size_mb = 100;
  EXPECT_EQ(pick_small_model(100, "Qwen3-1.7B", table), "Qwen3-0.6B");
}

TEST(RouteSmallTask, UsesTheHostBudgetAndSeesNewDownloads) {
  TempHome home;
  const LocalModelTable table = local_model_table(home.models());
  HostInfo host;
  host.model_budget_mb = 4000;
  // The routing event is logged at debug level, so the sink is opened down to trace to catch it.
  auto capture = std::make_shared<log::CaptureSink>(log::Level::trace);
  log::ScopedSink scoped(capture);
  EXPECT_EQ(route_small_task(host, table), "Qwen3-0.6B");
  download(home, "Qwen3-4B");
  // The table is the one built before the download, so the change of answer shows that the disk is
  // looked at on each call and not just when the table is made.
  EXPECT_EQ(route_small_task(host, table), "Qwen3-4B");
  auto events = capture->events_with_message("routed small task (classify)");
  // One event per call; index 1 belongs to the second call, made after the download.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, log::Level::debug);
  EXPECT_EQ(events[1].target, "qel_inference::router");
  EXPECT_EQ(*events[1].field("selected")->as_text(), "Qwen3-4B");
}

TEST(TraceIds, SecondsThenAGrowingCounter) {
  uint64_t now = 1700000000;
  // The clock reads now by reference, so the assignments below move the tracker's time.
  OutcomeTracker tracker([&] { return now; });
  EXPECT_EQ(tracker.next_trace_id("a/m", TaskType::Generate, "explicit model"), "t-1700000000-1");
  EXPECT_EQ(tracker.next_trace_id("a/m", TaskType::Generate, "fallback"), "t-1700000000-2");
  now = 1700000005;
  // The counter does not start again with a new second, a new model or a clock that goes back.
  // This keeps ids from one tracker distinct even when the seconds repeat.
  EXPECT_EQ(tracker.next_trace_id("b/m", TaskType::Generate, "fallback"), "t-1700000005-3");
  now = 0;  // a clock before the epoch reads 0
  EXPECT_EQ(tracker.next_trace_id("b/m", TaskType::Generate, "r"), "t-0-4");
}

}  // namespace
}  // namespace qel::inference

namespace qel::inference {
namespace {

// Every catalogue model with a local GGUF source can be fetched and loaded by
// its name, the reranker included; the model listing stays at its six.
TEST(LocalModelTable, HoldsEveryLocalCatalogueModel) {
  // The table is built from the catalogue alone, so a folder that does not exist still gives the
  // full list.
  const LocalModelTable table = local_model_table("/nonexistent");
  for (const ModelSchema& m : builtin_catalog()) {
    const auto* local = std::get_if<ModelSource::Local>(&m.source.value);
    // Models from other sources have no file to fetch and need no entry in the table.
    if (!local) continue;
    auto it = std::find_if(table.models.begin(), table.models.end(), [&](const LocalModelSpec& s) { return s.name == m.name; });
    // A fatal check, because the lines after it read through the iterator.
    ASSERT_NE(it, table.models.end()) << m.name;
    EXPECT_EQ(it->hf_repo, local->hf_repo) << m.name;
    EXPECT_EQ(it->hf_filename, local->hf_filename) << m.name;
    EXPECT_EQ(it->tokenizer_repo, local->tokenizer_repo) << m.name;
  }
  TempHome home;
  ModelEngine engine(InferenceConfig::defaults());
  EXPECT_EQ(engine.list_models().size(), 6u);
}

}  // namespace
}  // namespace qel::inference
