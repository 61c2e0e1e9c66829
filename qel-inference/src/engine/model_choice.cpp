// The choice of the model a generation runs on first: the one the request
// (or the configuration) names, else the router's draw.
#include "qel/base/gcc12_warnings.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/models/classify.hpp"

namespace qel::inference {

rt::awaitable<std::expected<RoutingDecision, InferenceError>> InferenceEngine::choose_model(
    const GenerateRequest& request) {
  const uint64_t prompt_tokens = estimate_prompt_tokens(request);
  std::optional<std::string> name = request.model ? request.model : config().generation_model_override;
  if (name) {
    // The text is resolved once, here: from now on the model is its id.
    auto found = registry().resolve(*name);
    if (!found && found.error().code != InferenceError::Code::ModelNotFound) {
      co_return std::unexpected(std::move(found).error());  // it names several models: nothing is tried
    }
    const ModelSchema* s = found ? *found : nullptr;
    RoutingDecision decision;
    decision.model_id = s ? s->id : *name;
    decision.model_name = s ? s->name : *name;
    decision.task = TaskType::Generate;
    decision.complexity = classify_complexity(request.prompt);
    decision.reason = "explicit model";
    decision.strategy = RoutingStrategy::Explicit;
    decision.predicted_quality = 0.5;
    decision.context_length = s ? s->context_length : 0;
    decision.needs_compaction = decision.context_length != 0 && prompt_tokens > decision.context_length;
    co_return decision;
  }
  RouteRequest rq{request.prompt, prompt_tokens, request.tools.has_value(), request_has_images(request),
                  request.params.workload};
  if (route_) co_return route_(rq);
  rq.classified = classify_for_routing(rq);  // before the lock: a long prompt holds up nobody else
  auto read = co_await models_->outcomes_lock().read();
  co_return models_->router().route_with_options(rq, registry(), models_->outcomes());
}

}  // namespace qel::inference
