// Stand-ins for the speech branches of the built-in inference tools, until
// the speech runtime provides them.
#include "qel/inference/speech_tools.hpp"

namespace qel::inference {

rt::awaitable<std::expected<json::Value, InferenceError>> transcribe_tool(InferenceEngine&, TranscribeRequest) {
  co_return std::unexpected(InferenceError::inference_failed("transcription is not available in this build"));
}

rt::awaitable<std::expected<json::Value, InferenceError>> synthesize_tool(InferenceEngine&, SynthesizeRequest) {
  co_return std::unexpected(InferenceError::inference_failed("speech synthesis is not available in this build"));
}

}  // namespace qel::inference
