#pragma once
// The supervisor: rounds of parallel workers, each round reviewed by a
// supervisor agent that either approves (ending the run with its summary) or
// gives feedback that becomes part of the next round's task.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/multi/swarm.hpp"

namespace qel::multi {

struct SupervisorResult {
  std::string task;
  std::vector<std::vector<AgentOutput>> rounds;
  std::vector<std::string> supervisor_feedback;
  std::string final_answer;
  bool approved = false;

  static auto json_fields() {
    return json::record<SupervisorResult>(
        "SupervisorResult", json::field("task", &SupervisorResult::task),
        json::field("rounds", &SupervisorResult::rounds),
        json::field("supervisor_feedback", &SupervisorResult::supervisor_feedback),
        json::field("final_answer", &SupervisorResult::final_answer),
        json::field("approved", &SupervisorResult::approved));
  }
};

struct Supervisor {
  std::vector<AgentSpec> workers;
  AgentSpec supervisor;
  uint32_t max_rounds = 0;

  // Fails when a supervisor call fails (or a round's swarm does).
  rt::awaitable<std::expected<SupervisorResult, MultiError>> run(const std::string& task,
                                                                const SharedRunner& runner,
                                                                const AgentEnv& env) const;
};

// A reply approves when, after leading white space and Markdown emphasis
// ("*", "**", "***", or the same with "_"), it begins with the word APPROVED
// in any letter case followed by the end or by a non-letter; so
// "**Approved**", "\nAPPROVED: x" and "_approved_." approve, and
// "not approved", "disapproved" and "~~APPROVED~~" do not.
bool is_approval(std::string_view reply);

// The final answer of an approving reply: the text after the word (and its
// closing emphasis) when that goes on with ':', '.' or white space, trimmed,
// with emphasis closing after the ':' or '.' dropped too ("**APPROVED:**
// x" gives "x"); otherwise the reply unchanged ("APPROVED" alone,
// "APPROVED! x"). A reply that does not approve is answered unchanged.
std::string strip_approved_prefix(std::string_view reply);

}  // namespace qel::multi
