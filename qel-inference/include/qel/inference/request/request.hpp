#pragma once
// GenerateRequest: one request for text generation. The built-in tools
// "infer" and "infer.grounded" read it from their parameter value
// (read_tool_params<GenerateRequest>, tool_params.hpp); the Python methods
// build it directly, e.g. GenerateRequest{.prompt = p}, which carries the same
// defaults. Requests are only read, never written back.
//
// Object form: "prompt" is required; every other key may be absent. Array
// form: the fields by position; it must reach "model" (whose element may be
// null), so ["p", null] is the shortest array.
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/request/content.hpp"
#include "qel/inference/request/message.hpp"
#include "qel/inference/request/params.hpp"

namespace qel::inference {

struct GenerateRequest {
  std::string prompt{};  // may be empty
  // Unset: the generation pipeline asks the adaptive router for a model.
  std::optional<std::string> model{};
  GenerateParams params{};
  // Background text (memory-grounded generation puts the assembled context here).
  std::optional<std::string> context{};
  // Tool definitions as given; each protocol turns them into its own list.
  std::optional<json::Array> tools{};
  // Media that go with the prompt: blocks of every variant, not only images.
  std::optional<std::vector<ContentBlock>> images{};
  std::optional<std::vector<Message>> messages{};
  bool cache_control = false;  // prompt caching where a protocol offers it

  // Null means unset for the optional fields; for "params" and
  // "cache_control" it is a wrong type.
  static auto json_fields() {
    return json::record<GenerateRequest>(
        "GenerateRequest", json::field("prompt", &GenerateRequest::prompt),
        json::field("model", &GenerateRequest::model).needs_element(),
        json::field("params", &GenerateRequest::params).or_default(),
        json::field("context", &GenerateRequest::context), json::field("tools", &GenerateRequest::tools),
        json::field("images", &GenerateRequest::images), json::field("messages", &GenerateRequest::messages),
        json::field("cache_control", &GenerateRequest::cache_control).or_default());
  }
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

}  // namespace qel::inference
