// Fuzz target: the agent records as read from outside (the agent specs of the
// pattern functions' JSON arguments, the AgentOutput text an agent function
// returns). Whatever reads must write back as compact JSON that reads again
// to the same record and writes to the same bytes; the answer cut must end on
// a character boundary within its limit.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/text.hpp"
#include "qel/multi/agent.hpp"
#include "qel/multi/supervisor.hpp"
#include "qel/multi/vote.hpp"

namespace multi = qel::multi;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(const multi::AgentOutput& o) {
  return std::isfinite(o.duration_ms) && (!o.tokens || std::isfinite(o.tokens->cost_usd));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto spec = multi::parse_agent_spec(input)) {
    std::string written = multi::to_json(*spec);
    auto again = multi::parse_agent_spec(written);
    check(again.has_value() && *again == *spec && multi::to_json(*again) == written);
  }
  if (auto specs = multi::parse_agent_specs(input)) {
    for (const auto& s : *specs) check(multi::parse_agent_spec(multi::to_json(s)).has_value());
  }
  if (auto out = multi::parse_agent_output(input); out && finite(*out)) {
    std::string written = multi::to_json(*out);
    auto again = multi::parse_agent_output(written);
    check(again.has_value() && multi::to_json(*again) == written);
  }
  for (std::size_t limit : {0, 1, 200, 300, 500}) {
    std::string_view cut = multi::cut_answer(input, limit);
    check(cut.size() <= limit && input.starts_with(cut) && qel::text::is_char_boundary(input, cut.size()));
  }
  // The reply and vote rules take any text.
  (void)multi::is_approval(input);
  (void)multi::strip_approved_prefix(input);
  (void)multi::vote_key(input);
  return 0;
}
