#pragma once
// Results of idempotent actions that succeeded, kept by the Runtime (behind its
// own mutex) so that a later identical idempotent action is answered without
// running again. Only succeeded results are stored; a rollback of the run that
// stored them takes them out again.
#include <string>
#include <unordered_map>

#include "qel/engine/result.hpp"
#include "qel/ir/actions.hpp"

namespace qel::engine {

// Idempotency key -> the stored result.
using IdempotencyCache = std::unordered_map<std::string, ActionResult>;

// The key of an action: its type as JSON text (quotes included), its tool (or
// nothing) and its parameters as canonical compact JSON (keys ascending at
// every depth), joined by ':'. Ids, preconditions and effects play no part.
std::string idempotency_key(const ir::Action& action);

// A parameter map as canonical compact JSON text.
std::string canonical_json(const json::Object& object);

}  // namespace qel::engine
