// Streamed generation: the choice of model, the remote stream or the local
// producer task, and draining a stream into an event sink and an answer.
#include <chrono>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/json.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/engine/tasks/generate.hpp"
#include "qel/inference/models/capability.hpp"
#include "qel/inference/remote/stream.hpp"

namespace qel::inference {

namespace {

using Channel = GenerationStream::Channel;

// The local producer: runs the generation on the leased model and sends one
// Text event per accepted token (characters split across tokens arrive whole)
// and a closing Done event, or the error that ended it. Stops as soon as the
// receiver is gone. Holds the slot until it ends.
rt::awaitable<void> local_stream_task(LocalLease lease, GenerateRequest request, std::shared_ptr<Channel> ch) {
  Rng rng = Rng::from_os();
  // Values are named before they are awaited on: GCC 12 may destroy a
  // temporary written inside a co_await expression twice.
  auto send = [&](GenerationItem item) -> rt::awaitable<bool> {
    auto sent = ch->send(std::move(item));
    co_return co_await std::move(sent);
  };
  auto fail = [&](InferenceError e) -> rt::awaitable<void> {
    GenerationItem item{std::unexpected(std::move(e))};
    auto sent = send(std::move(item));
    co_await std::move(sent);
    ch->close();
  };
  auto g = LocalGeneration::start(*lease.model, request, rng, {.pieces = true, .truncation_notice = false});
  if (!g) {
    co_await fail(std::move(g).error());
    co_return;
  }
  for (;;) {
    auto step = g->next();
    if (!step) {
      co_await fail(std::move(step).error());
      co_return;
    }
    if (!*step) break;
    if ((*step)->piece.empty()) continue;
    GenerationItem item{StreamEvent{StreamEvent::Text{std::move((*step)->piece)}}};
    auto sent = send(std::move(item));
    if (!co_await std::move(sent)) co_return;  // nobody listens any more
  }
  auto rest = g->flush_piece();
  if (!rest) {
    co_await fail(std::move(rest).error());
    co_return;
  }
  if (!rest->empty()) {
    GenerationItem item{StreamEvent{StreamEvent::Text{std::move(*rest)}}};
    auto sent = send(std::move(item));
    if (!co_await std::move(sent)) co_return;
  }
  auto final_text = g->finish();
  if (!final_text) {
    co_await fail(std::move(final_text).error());
    co_return;
  }
  GenerationItem done{StreamEvent{StreamEvent::Done{std::move(*final_text), {}}}};
  auto sent = send(std::move(done));
  co_await std::move(sent);
  ch->close();
}

// Closes the channel whatever way the task ends (also when it is destroyed unrun).
rt::awaitable<void> closing(rt::awaitable<void> work, std::shared_ptr<Channel> ch) {
  struct Closer {
    std::shared_ptr<Channel> ch;
    ~Closer() { ch->close(); }
  } closer{std::move(ch)};
  co_await std::move(work);
}

}  // namespace

GenerationStream::~GenerationStream() {
  if (local_) local_->close();
}

rt::awaitable<std::optional<GenerationItem>> GenerationStream::next() {
  if (local_) co_return co_await local_->receive();
  auto item = co_await remote_->next();
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

rt::awaitable<std::expected<GenerationStream, InferenceError>> InferenceEngine::generate_stream(
    GenerateRequest request) {
  const bool has_tools = request.tools.has_value();
  const bool has_images = request_has_images(request);
  std::string name;
  if (request.model) {
    name = *request.model;
  } else if (config().generation_model_override) {
    name = *config().generation_model_override;
  } else if (route_) {
    name = route_(RouteRequest{request.prompt, 0, has_tools, has_images, request.params.workload}).model_id;
  } else {
    RouteRequest rq{request.prompt};
    rq.has_tools = has_tools;
    rq.has_images = has_images;
    rq.classified = classify_for_routing(rq);  // before the lock: a long prompt holds up nobody else
    auto read = co_await models_->outcomes_lock().read();
    name = models_->router().route_with_options(rq, registry(), models_->outcomes()).model_id;
  }
  auto found = registry().resolve(name);
  if (!found) co_return std::unexpected(std::move(found).error());
  const ModelSchema schema = **found;
  if (runs_remotely(schema.source)) {
    remote_->key_pool().ensure_model_keys(schema);
    StreamRequest sr;
    sr.prompt = request.prompt;
    sr.context = request.context;
    sr.images = request.images;
    sr.tools = request.tools;
    sr.max_tokens = request.params.max_tokens;
    sr.temperature = request.params.temperature;
    sr.tool_choice = request.params.tool_choice;
    auto stream = co_await remote_->stream_request(schema, std::move(sr));
    if (!stream) co_return std::unexpected(std::move(stream).error());
    co_return GenerationStream(std::move(*stream));
  }
  auto lease = co_await lease_local_model(schema.id);  // this model's own files, not another of its name
  if (!lease) co_return std::unexpected(std::move(lease).error());
  auto ch = std::make_shared<Channel>(GenerationStream::kCapacity);
  auto task = closing(local_stream_task(std::move(*lease), std::move(request), ch), ch);
  if (auto spawned = rt::spawn_detached(std::move(task)); !spawned) {
    co_return std::unexpected(InferenceError::inference_failed("stream task: " + spawned.error().to_string()));
  }
  co_return GenerationStream(std::move(ch));
}

rt::awaitable<std::expected<StreamOutcome, InferenceError>> InferenceEngine::forward_stream(GenerateRequest request,
                                                                                           EventSink on_event) {
  auto stream = co_await generate_stream(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  StreamAccumulator acc;
  StreamOutcome out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) {
      out.failure = std::move(*item).error();
      break;
    }
    const StreamEvent& event = **item;
    std::string text = json::to_string(stream_event_value(event));
    auto delivered = on_event(event, std::move(text));
    co_await std::move(delivered);
    acc.apply(event);
  }
  auto finished = std::move(acc).finish();
  out.text = std::move(finished.first);
  out.tool_calls = std::move(finished.second);
  co_return out;
}

}  // namespace qel::inference
