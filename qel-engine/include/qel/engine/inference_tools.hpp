#pragma once
// The inference engine as the executor's built-in inference tools reach it.
// The inference engine (built above the engine) implements it; tests use
// scripted fakes. The engine does its own locking: the tool step calls it
// with no lock held, from several actions at once.
#include <expected>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::engine {

class InferenceTools {
 public:
  virtual ~InferenceTools() = default;

  // Runs one built-in inference tool: `tool` is "infer", "embed", "classify",
  // "transcribe" or "synthesize" (never another name), `params` the action's
  // parameter object (with the memory context already put into "context").
  // Answers the tool's JSON output, or the inference error's display text
  // ("inference failed: bad params: ..." for parameters that do not read as
  // the tool's request). Both arguments stay valid until the call completes.
  virtual rt::awaitable<std::expected<json::Value, std::string>> dispatch(std::string_view tool,
                                                                         const json::Value& params) = 0;
};

}  // namespace qel::engine
