// Engine overhead per action of Runtime::execute on a 1,000-action proposal
// with a no-op native tool (the tool answers at once without waiting), in
// microseconds: sequential (a chain of state dependencies, one action per
// level) and one wide level (1,000 actions run concurrently). Each figure is
// the median of several runs on a fresh runtime; the tool's own cost is nil,
// so what is measured is the engine: validation, policies, cache and limiter
// lookups, events, spans, state journal and result building.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/engine/runtime.hpp"
#include "qel/engine/tool_executor.hpp"
#include "qel/ir/actions.hpp"

namespace json = qel::json;
namespace ir = qel::ir;
namespace rt = qel::rt;
using qel::engine::Runtime;
using qel::engine::ToolExecutor;

namespace {

constexpr std::size_t kActions = 1000;
constexpr int kRuns = 7;

struct NoOp final : ToolExecutor {
  rt::awaitable<std::expected<json::Value, std::string>> execute(std::string_view, const json::Value&) override {
    co_return json::Value(true);
  }
};

// Tool calls; in the sequential form each depends on the key the one before
// declares it writes, which puts every action in a level of its own.
ir::ActionProposal make_proposal(bool sequential) {
  std::vector<ir::Action> actions;
  for (std::size_t i = 0; i < kActions; ++i) {
    ir::Action a = ir::new_action(ir::ActionType::tool_call);
    a.id = "a" + std::to_string(i);
    a.tool = "noop";
    a.parameters = {{"i", json::Value(i)}, {"q", json::Value("text")}};
    a.failure_behavior = ir::FailureBehavior::retry;
    if (sequential) {
      a.expected_effects = {{"k" + std::to_string(i), json::Value(i)}};
      if (i > 0) a.state_dependencies = {"k" + std::to_string(i - 1)};
    }
    actions.push_back(std::move(a));
  }
  return ir::new_proposal(std::move(actions), "bench");
}

double micros_per_action(bool sequential) {
  const ir::ActionProposal proposal = make_proposal(sequential);
  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    auto runtime = Runtime::create();
    runtime->with_executor(std::make_shared<NoOp>());
    (void)rt::block_on(runtime->register_tool("noop"));
    const auto t0 = std::chrono::steady_clock::now();
    auto result = rt::block_on(runtime->execute(proposal));
    const auto t1 = std::chrono::steady_clock::now();
    if (!result || result->cost.tool_calls != kActions) {
      std::fprintf(stderr, "run failed\n");
      return -1;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kActions);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  (void)rt::worker_count();  // build the runtime outside the measurement
  (void)micros_per_action(false);  // warm up
  std::printf("executor: %zu tool_call actions, no-op native tool, median of %d runs\n", kActions, kRuns);
  std::printf("  sequential (1,000 levels):   %6.2f us per action\n", micros_per_action(true));
  std::printf("  one wide level (concurrent): %6.2f us per action\n", micros_per_action(false));
  std::printf("  target: under 20 us per action\n");
  return 0;
}
