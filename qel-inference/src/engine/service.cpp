/*
 * Maps a tool name and its JSON parameters to an engine operation and the outcome back to JSON.
 * Each known tool first reads its parameters into a typed request, then runs the operation, and
 * returns at the first error. Text, embedding and classification results are turned into JSON
 * here, while the speech helpers return JSON themselves. The service method at the end wraps this
 * dispatch and reduces its typed errors to strings.
 */
#include "qel/inference/engine/service.hpp"

#include <string>

#include "qel/base/json_record.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/retrieval.hpp"
#include "qel/inference/engine/speech_tools.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/request/media_requests.hpp"
#include "qel/inference/request/requests.hpp"
#include "qel/inference/request/tool_call.hpp"
#include "qel/inference/request/tool_params.hpp"

namespace qel::inference {

namespace {

// Lifts the parameter reader's plain string error into an InferenceError, so that every failure in
// the dispatch below has one type. A successful value is moved out, not copied.
template <class T>
std::expected<T, InferenceError> bad_params_error(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(InferenceError::inference_failed(std::move(read).error()));
  return std::move(*read);
}

// Image and video generation: candidates are resolved (their errors are the
// tool's), but no backend can produce either, so each candidate fails and the
// last one's text is the answer.
std::expected<json::Value, InferenceError> no_media_backend(InferenceEngine& engine, ModelCapability capability,
                                                            const std::optional<std::string>& model,
                                                            std::string_view kind) {
  auto candidates = engine.resolve_capability_model(capability, model);
  if (!candidates) return std::unexpected(std::move(candidates).error());
  // Without this check an empty candidate list would skip the loop and give an error with no text.
  if (candidates->empty()) {
    return std::unexpected(InferenceError::inference_failed("no " + std::string(kind) + " models available"));
  }
  std::string last;
  // Each pass overwrites the text, so with candidates a and b the caller reads "image generation
  // not implemented for model source: b".
  for (const ModelSchema& c : *candidates) {
    last = std::string(kind) + " not implemented for model source: " + c.id;
  }
  return std::unexpected(InferenceError::inference_failed(std::move(last)));
}

}  // namespace

// tool_calls and usage are left out entirely when there are none, not written as empty or null, so
// a reader must test for the keys. The other keys are present in every result.
json::Value infer_tool_value(const InferenceResult& result) {
  json::Object o;
  o.insert_or_assign("text", result.text);
  if (!result.tool_calls.empty()) o.insert_or_assign("tool_calls", tool_calls_value(result.tool_calls));
  if (result.usage) {
    json::Object usage;
    usage.insert_or_assign("prompt_tokens", result.usage->prompt_tokens);
    usage.insert_or_assign("completion_tokens", result.usage->completion_tokens);
    o.insert_or_assign("usage", json::Value(std::move(usage)));
  }
  o.insert_or_assign("model_used", result.model_used);
  o.insert_or_assign("latency_ms", result.latency_ms);
  return json::Value(std::move(o));
}

// The shared_ptr is held in the coroutine frame and keeps the engine alive across suspensions,
// which the helpers taking a plain reference rely on. The tool name and params are only borrowed:
// the caller must keep both alive until the result is there. Names are compared exactly, including
// case.
rt::awaitable<std::expected<json::Value, InferenceError>> dispatch_inference_tool(
    std::shared_ptr<InferenceEngine> engine, std::string_view tool, const json::Value& params) {
  if (tool == "infer") {
    auto request = bad_params_error(read_tool_params<GenerateRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto result = co_await engine->generate_tracked(std::move(*request));
    if (!result) co_return std::unexpected(std::move(result).error());
    co_return infer_tool_value(*result);
  }
  if (tool == "embed") {
    auto request = bad_params_error(read_tool_params<EmbedRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto vectors = co_await embed(*engine, std::move(*request));
    if (!vectors) co_return std::unexpected(std::move(vectors).error());
    json::Object o;
    o.insert_or_assign("embeddings", embeddings_value(*vectors));
    co_return json::Value(std::move(o));
  }
  if (tool == "classify") {
    auto request = bad_params_error(read_tool_params<ClassifyRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    auto results = co_await classify(*engine, std::move(*request));
    if (!results) co_return std::unexpected(std::move(results).error());
    json::Array list;
    // Keeps the order from score_labels, best label first, with one entry for each label in the
    // request.
    for (const ClassifyResult& r : *results) list.push_back(r.to_value());
    json::Object o;
    o.insert_or_assign("classifications", json::Value(std::move(list)));
    co_return json::Value(std::move(o));
  }
  if (tool == "transcribe") {
    auto request = bad_params_error(read_tool_params<TranscribeRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    co_return co_await transcribe_tool(*engine, std::move(*request));
  }
  if (tool == "synthesize") {
    auto request = bad_params_error(read_tool_params<SynthesizeRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    co_return co_await synthesize_tool(*engine, std::move(*request));
  }
  if (tool == "generate_image") {
    auto request = bad_params_error(read_tool_params<GenerateImageRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    // Only the model field is used after parsing, but malformed parameters are still reported
    // before any model is looked up. The helper is an ordinary function, so nothing is awaited
    // here.
    co_return no_media_backend(*engine, ModelCapability::ImageGeneration, request->model, "image generation");
  }
  if (tool == "generate_video") {
    auto request = bad_params_error(read_tool_params<GenerateVideoRequest>(params));
    if (!request) co_return std::unexpected(std::move(request).error());
    co_return no_media_backend(*engine, ModelCapability::VideoGeneration, request->model, "video generation");
  }
  // Every branch above returns, so this is reached only when no name matched.
  co_return std::unexpected(InferenceError::inference_failed("unknown inference tool: " + std::string(tool)));
}

// Error codes end here: the caller gets only the text, so a decision that depends on the kind of
// error has to be made before this point.
rt::awaitable<std::expected<json::Value, std::string>> InferenceToolsService::dispatch(std::string_view tool,
                                                                                      const json::Value& params) {
  auto out = co_await dispatch_inference_tool(engine_, tool, params);
  if (!out) co_return std::unexpected(out.error().to_string());
  co_return std::move(*out);
}

}  // namespace qel::inference
