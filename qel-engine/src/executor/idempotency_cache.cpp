/*
 * Builds the text key type:tool:parameters under which an idempotent action finds an earlier
 * result; the action id is left out, so actions that differ only in id share one entry.
 */
#include "qel/engine/idempotency_cache.hpp"

namespace qel::engine {

std::string canonical_json(const json::Object& object) {
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, key);
    out += ':';
    json::write(out, value);
  }
  out += '}';
  return out;
}

std::string idempotency_key(const ir::Action& action) {
  std::string key = ir::action_type_json(action.type);
  key += ':';
  if (action.tool) key += *action.tool;
  key += ':';
  key += canonical_json(action.parameters);
  return key;
}

}  // namespace qel::engine
