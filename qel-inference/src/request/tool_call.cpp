/*
 * Turns one tool call or a list of them into a JSON value.
 */
#include "qel/inference/request/tool_call.hpp"

namespace qel::inference {

json::Value tool_call_value(const ToolCall& call) { return json::to_value(call); }

json::Value tool_calls_value(const std::vector<ToolCall>& calls) { return json::to_value(calls); }

}  // namespace qel::inference
