#pragma once
// Reading a built-in inference tool's parameter value into its request record.
// A failed read becomes the tool call's error: "bad params: " and the reader's
// text (which has no position: the value came from memory).
#include <expected>
#include <string>
#include <utility>

#include "qel/base/json_record.hpp"

namespace qel::inference {

template <json::HasCodec T>
std::expected<T, std::string> read_tool_params(const json::Value& params) {
  auto read = json::from_value<T>(params);
  if (!read) return std::unexpected("bad params: " + read.error().to_string());
  return std::move(*read);
}

}  // namespace qel::inference
