#pragma once
// The speech branches of the built-in inference tools ("transcribe" and
// "synthesize"): the speech runtime answers them with its result record as a
// JSON value. src/engine/speech_tools.cpp holds their definitions; until the speech
// runtime is built they fail with a clear error.
#include <expected>

#include "qel/base/json.hpp"
#include "qel/base/rt_sync.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/request/error.hpp"
#include "qel/inference/request/requests.hpp"

namespace qel::inference {

// The transcription's JSON value (text, model_used, language, words); a
// result that cannot be converted fails with "serialize result: " + the message.
rt::awaitable<std::expected<json::Value, InferenceError>> transcribe_tool(InferenceEngine& engine,
                                                                          TranscribeRequest request);
// The synthesis's JSON value (audio_path, media_type, model_used, voice_used);
// the same conversion failure.
rt::awaitable<std::expected<json::Value, InferenceError>> synthesize_tool(InferenceEngine& engine,
                                                                          SynthesizeRequest request);

}  // namespace qel::inference
