// The context window of the model a request will run on, for callers that
// size what they put into the request (the memory context) to that window.
#include "qel/base/gcc12_warnings.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/models/classify.hpp"

namespace qel::inference {

rt::awaitable<uint64_t> InferenceEngine::context_window_for(const GenerateRequest& request) {
  std::optional<std::string> name = request.model ? request.model : config().generation_model_override;
  if (name) {
    // By the one rule every entry resolves a model text with; a text it
    // cannot resolve is the generation's to report.
    auto found = registry().resolve(*name);
    co_return found && *found ? (*found)->context_length : 0;
  }
  // The model the router picks for it now, as the generation will ask.
  RouteRequest rq{request.prompt, estimate_prompt_tokens(request), request.tools.has_value(),
                  request_has_images(request), request.params.workload};
  if (route_) co_return route_(rq).context_length;
  rq.classified = classify_for_routing(rq);
  auto read = co_await models_->outcomes_lock().read();
  co_return models_->router().route_with_options(rq, registry(), models_->outcomes()).context_length;
}

}  // namespace qel::inference
