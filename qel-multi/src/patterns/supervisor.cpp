// The supervisor: rounds of workers reviewed by a supervisor agent.
#include "qel/multi/supervisor.hpp"

#include <fmt/format.h>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"

namespace qel::multi {

namespace {
constexpr std::string_view kWord = "APPROVED";

// Markdown emphasis around the word: "*", "**", "***" or the same with "_".
// Strike-through ("~~") is not emphasis: a struck-out word is not said.
std::size_t emphasis_run(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n < 3 && (s[n] == '*' || s[n] == '_')) ++n;
  return n;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Where the approving word ends in the reply, or npos when the reply does
// not approve.
std::size_t approval_word_end(std::string_view reply) {
  std::string_view s = text::trim_start(reply);
  const std::size_t open = emphasis_run(s);
  s.remove_prefix(open);
  // No character other than the ASCII letters upper-cases to one of the
  // letters of the word, so an ASCII comparison is the full-mapping one.
  if (s.size() < kWord.size() || !text::eq_ignore_ascii_case(s.substr(0, kWord.size()), kWord)) {
    return std::string_view::npos;
  }
  if (s.size() > kWord.size() && text::is_alphabetic(text::decode_utf8(s, kWord.size()).value)) {
    return std::string_view::npos;
  }
  return reply.size() - s.size() + kWord.size();
}

}  // namespace

bool is_approval(std::string_view reply) { return approval_word_end(reply) != std::string_view::npos; }

std::string strip_approved_prefix(std::string_view reply) {
  const std::size_t end = approval_word_end(reply);
  if (end == std::string_view::npos) return std::string(reply);
  std::string_view rest = reply.substr(end);
  rest.remove_prefix(emphasis_run(rest));
  if (!rest.empty() && (rest[0] == ':' || rest[0] == '.')) {
    rest.remove_prefix(1);
    rest.remove_prefix(emphasis_run(rest));  // "**APPROVED:**"
    return std::string(text::trim(rest));
  }
  if (!rest.empty() && is_ascii_space(rest[0])) return std::string(text::trim(rest));
  return std::string(reply);
}

rt::awaitable<std::expected<SupervisorResult, MultiError>> Supervisor::run(const std::string& task,
                                                                          const SharedRunner& runner,
                                                                          const AgentEnv& env) const {
  log::SpanRef span = log::new_span(log::Level::info, "qel_multi::patterns::supervisor", "multi.supervisor");
  { log::Span entered(span); }
  SupervisorResult result;
  result.task = task;
  std::string current = task;
  for (uint32_t i = 0; i < max_rounds; ++i) {
    const uint64_t n = uint64_t{i} + 1;
    Swarm swarm{workers, std::nullopt, SwarmMode::parallel};
    auto round = co_await swarm.run(current, runner, env);
    if (!round) co_return std::unexpected(std::move(round).error());
    result.rounds.push_back(round->outputs);
    std::string prompt = fmt::format(
        "Original task: {}\n\nRound {} results:\n{}\n\nReview these results. If they are satisfactory, respond "
        "with APPROVED followed by a final summary. Otherwise, provide specific feedback for improvement.",
        task, n, join_lines(format_agent_answers(round->outputs)));
    AgentResult reviewed = co_await call_agent(runner, supervisor, prompt, env, false);
    if (!reviewed) co_return std::unexpected(std::move(reviewed).error());
    std::string reply = std::move(reviewed->answer);
    result.supervisor_feedback.push_back(reply);
    if (is_approval(reply)) {
      result.final_answer = strip_approved_prefix(reply);
      result.approved = true;
      co_return result;
    }
    current = fmt::format("{}\n\nSupervisor feedback from round {}:\n{}", task, n, reply);
  }
  result.final_answer = fmt::format(
      "[max supervision rounds reached] {}",
      result.supervisor_feedback.empty() ? std::string() : result.supervisor_feedback.back());
  co_return result;
}

}  // namespace qel::multi
