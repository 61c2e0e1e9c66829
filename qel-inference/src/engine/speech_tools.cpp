// The speech branches of the built-in inference tools: the engine's speech
// part runs the request and its result record becomes the tool's JSON value.

#include "qel/base/gcc12_warnings.hpp"

#include "qel/inference/engine/speech_tools.hpp"

#include "qel/inference/speech/speech.hpp"

namespace qel::inference {

rt::awaitable<std::expected<json::Value, InferenceError>> transcribe_tool(InferenceEngine& engine,
                                                                          TranscribeRequest request) {
  auto r = co_await engine.models().speech().transcribe(std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  // The result's writer cannot fail, so "serialize result" never arises here.
  co_return to_json_value(*r);
}

rt::awaitable<std::expected<json::Value, InferenceError>> synthesize_tool(InferenceEngine& engine,
                                                                          SynthesizeRequest request) {
  auto r = co_await engine.models().speech().synthesize(std::move(request));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return to_json_value(*r);
}

}  // namespace qel::inference
