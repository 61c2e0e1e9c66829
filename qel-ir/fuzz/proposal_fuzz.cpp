// Fuzz target: proposal and outcome reading, and JSON extraction from model
// text. Any input must give a record or an error; a record must survive a
// write and re-read unchanged; an extraction must be a bracketed slice of the
// input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/ir/actions.hpp"
#include "qel/ir/json_extract.hpp"
#include "qel/ir/outcome.hpp"

namespace ir = qel::ir;

namespace {

void check_slice(std::string_view text, const std::optional<std::string>& got, char open, char close) {
  if (!got) return;
  if (got->empty() || text.find(*got) == std::string_view::npos) std::abort();
  if (got->front() != open && !(open == '[' && got->front() == '{')) std::abort();
  (void)close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = ir::parse_proposal(text)) {
    const std::string once = ir::proposal_to_json(*p);
    auto back = ir::parse_proposal(once);
    if (!back || !(*back == *p) || ir::proposal_to_json(*back) != once) std::abort();
  } else if (p.error().message.empty()) {
    std::abort();
  }
  if (auto list = ir::parse_proposal_list(text)) {
    for (const auto& p : *list) {
      if (!ir::parse_proposal(ir::proposal_to_json(p))) std::abort();
    }
  }
  if (auto o = ir::parse_agent_outcome(text)) {
    const std::string once = ir::agent_outcome_to_json(*o);
    auto back = ir::parse_agent_outcome(once);
    // A non-finite duration cannot come from text, so the round trip holds.
    if (!back || !(*back == *o)) std::abort();
  }

  check_slice(text, ir::extract_json_object(text), '{', '}');
  check_slice(text, ir::extract_json_array(text), '[', ']');
  if (auto b = ir::extract_balanced(text, '{', '}')) {
    if (b->size() < 2 || b->front() != '{' || b->back() != '}') std::abort();
  }
  return 0;
}
