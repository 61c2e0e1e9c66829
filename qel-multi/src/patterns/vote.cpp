// The vote: the most frequent of the agents' answers, or a synthesizer's pick.
#include "qel/multi/vote.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"

namespace qel::multi {

namespace {
constexpr std::size_t kVoteCut = 200;
}  // namespace

std::string vote_key(std::string_view answer) { return text::to_lower(text::trim(answer)); }

rt::awaitable<std::expected<VoteResult, MultiError>> Vote::run(const std::string& task, const SharedRunner& runner,
                                                              const AgentEnv& env) const {
  log::SpanRef span = log::new_span(log::Level::info, "qel_multi::patterns::vote", "multi.vote");
  { log::Span entered(span); }
  Swarm swarm{agents, std::nullopt, SwarmMode::parallel};
  auto ran = co_await swarm.run(task, runner, env);
  if (!ran) co_return std::unexpected(std::move(ran).error());
  VoteResult result;
  result.task = task;
  result.votes = std::move(ran->outputs);
  std::vector<const AgentOutput*> good;
  for (const AgentOutput& o : result.votes) {
    if (is_successful(o)) good.push_back(&o);
  }
  if (good.empty()) co_return result;  // winner empty, ratio 0.0
  if (synthesizer) {
    std::vector<std::string> lines;
    for (const AgentOutput* o : good) lines.push_back(fmt::format("- {}: {}", o->name, cut_answer(o->answer, kVoteCut)));
    std::string prompt = fmt::format("Task: {}\n\nVotes:\n{}\n\nPick the best answer or synthesize a consensus.",
                                     task, join_lines(lines));
    AgentResult picked = co_await call_agent(runner, *synthesizer, prompt, env, false);
    result.winner = picked ? std::move(picked->answer) : good.front()->answer;
    result.agreement_ratio = 1.0;
    co_return result;
  }
  // Tally in order of first appearance; a tie goes to the key seen first.
  std::unordered_map<std::string, std::size_t> slot_of;  // key -> index into tally
  std::vector<std::pair<std::size_t, std::size_t>> tally;  // (count, index into good of the key's first vote)
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto [it, fresh] = slot_of.try_emplace(vote_key(good[i]->answer), tally.size());
    if (fresh) tally.emplace_back(0, i);
    ++tally[it->second].first;
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < tally.size(); ++k) {
    if (tally[k].first > tally[best].first) best = k;
  }
  result.winner = good[tally[best].second]->answer;
  result.agreement_ratio = static_cast<double>(tally[best].first) / static_cast<double>(good.size());
  co_return result;
}

}  // namespace qel::multi
