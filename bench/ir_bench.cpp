// Proposal verification and ranking: microseconds per call.
//
//   ir_bench            verification of 100, 1,000 and 10,000-action proposals,
//                       ranking of 100 proposals of 20 actions, and reading /
//                       writing a 1,000-action proposal.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qel/ir/actions.hpp"
#include "qel/verify/check.hpp"
#include "qel/verify/scoring.hpp"

namespace ir = qel::ir;
namespace json = qel::json;
namespace verify = qel::verify;

namespace {

// A plausible plan: writes of fresh keys, tool calls that read them, reads
// with effects, and assertions, with dependencies and preconditions on
// earlier writes (so the levels are neither flat nor one long chain).
ir::ActionProposal make_proposal(int n, int salt) {
  std::vector<ir::Action> actions;
  actions.reserve(n);
  // The salt goes into the state keys only: make_proposal(20, 3) writes k3_0, k3_4 and so on,
  // while action ids a0, a1 repeat in every proposal.
  auto key = [&](int i) { return "k" + std::to_string(salt) + "_" + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    ir::Action a;
    a.id = "a" + std::to_string(i);
    // For i = 6 this gives 4, so actions 5, 6 and 7 all refer to the key that action 4 writes.
    const int base = i - i % 4;  // the write of this group of four
    switch (i % 4) {
      case 0:
        a.type = ir::ActionType::state_write;
        a.parameters = {{"key", key(i)}, {"value", i}};
        // Each write depends on the key of the write one group earlier (8 on 4, 4 on 0), which
        // chains the groups. The first group has no predecessor, hence the guard.
        if (i >= 4) a.state_dependencies = {key(i - 4)};
        break;
      case 1:
        a.type = ir::ActionType::tool_call;
        // The modulus must match the tool0 to tool6 set in main, so that each call names a listed
        // tool.
        a.tool = "tool" + std::to_string(i % 7);
        a.parameters = {{"q", "query " + std::to_string(i)}, {"limit", 10}};
        a.state_dependencies = {key(base)};
        a.preconditions = {ir::Precondition{key(base), "exists", nullptr, ""}};
        break;
      case 2:
        a.type = ir::ActionType::state_read;
        a.parameters = {{"key", key(base)}};
        a.state_dependencies = {key(base)};
        a.expected_effects = {{"r" + std::to_string(i), true}};
        break;
      default:
        a.type = ir::ActionType::assertion;
        // The group's write stores its own index, which is at least 0, so this comparison agrees
        // with the written value.
        a.preconditions = {ir::Precondition{key(base), "gte", 0, "written"}};
        break;
    }
    actions.push_back(std::move(a));
  }
  ir::ActionProposal p = ir::new_proposal(std::move(actions), "bench");
  return p;
}

// Doubles the batch size until one batch lasts over 300 ms, then returns the mean of that last
// batch alone; the shorter ones serve as warm-up. A steady 1 ms call stops at 512 repetitions,
// since 256 ms is still too short.
template <class F>
double micros_per_call(F&& f) {
  using clock = std::chrono::steady_clock;
  int reps = 1;
  for (;;) {
    const auto t0 = clock::now();
    for (int i = 0; i < reps; ++i) f();
    const double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    // The cap of 1,048,576 repetitions ends the loop for very cheap calls and keeps the doubling
    // far from int overflow.
    if (us > 300'000 || reps >= (1 << 20)) return us / reps;
    reps *= 2;
  }
}

}  // namespace

int main() {
  const verify::ToolSet tools{"tool0", "tool1", "tool2", "tool3", "tool4", "tool5", "tool6"};
  std::printf("%-44s %12s %14s\n", "operation", "us/call", "ns/action");
  for (int n : {100, 1000, 10000}) {
    const ir::ActionProposal p = make_proposal(n, 0);
    std::size_t issues = 0;
    // The sum runs over all repetitions, so it is not the issue count of one check.
    const double us = micros_per_call([&] { issues += verify::check_proposal(p, nullptr, &tools, 30).issues.size(); });
    std::printf("check_proposal, %5d actions                %12.1f %14.1f\n", n, us, us * 1000 / n);
  }

  std::vector<ir::ActionProposal> candidates;
  for (int i = 0; i < 100; ++i) candidates.push_back(make_proposal(20, i));
  const double rank_us = micros_per_call([&] {
    auto r = verify::rank_scored_proposals(verify::ScoringConfig{}, candidates, nullptr, &tools, nullptr);
    // Ranking has to return an entry for every candidate; a shorter result would make the timing
    // meaningless.
    if (r.size() != candidates.size()) std::abort();
  });
  std::printf("rank_scored_proposals, 100 x 20 actions      %12.1f\n", rank_us);

  const ir::ActionProposal big = make_proposal(1000, 0);
  // Serialized once outside the timing, as the expected length for the writes and the input for
  // the reads.
  const std::string text = ir::proposal_to_json(big);
  const double write_us = micros_per_call([&] {
    if (ir::proposal_to_json(big).size() != text.size()) std::abort();
  });
  const double read_us = micros_per_call([&] {
    if (!ir::parse_proposal(text)) std::abort();
  });
  std::printf("proposal_to_json, 1000 actions (%zu bytes) %9.1f\n", text.size(), write_us);
  std::printf("parse_proposal, 1000 actions                 %12.1f\n", read_us);
  return 0;
}
