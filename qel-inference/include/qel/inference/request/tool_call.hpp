#pragma once
// ToolCall: one call of a named tool that a model asked for. Read inside an
// assistant message (json::from_value<ToolCall>); written wherever a result
// reports the tool calls of a generation. Written, "id" is left out when it is
// not set. In-memory values sort their keys, so tool_call_value gives
// {"arguments":{...},"id":...,"name":...}; json::to_string(call) keeps the
// declaration order id, name, arguments.
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"

namespace qel::inference {

struct ToolCall {
  std::optional<std::string> id{};  // the provider's id of the call; null reads as unset
  std::string name{};
  json::Object arguments{};  // must be a JSON object: a string holding JSON text is refused

  static auto json_fields() {
    return json::record<ToolCall>("ToolCall", json::field("id", &ToolCall::id).skip_if_none(),
                                  json::field("name", &ToolCall::name), json::field("arguments", &ToolCall::arguments));
  }
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The JSON object value of one call, and the array of a list in list order.
json::Value tool_call_value(const ToolCall& call);
json::Value tool_calls_value(const std::vector<ToolCall>& calls);

}  // namespace qel::inference
