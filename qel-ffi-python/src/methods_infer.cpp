// Generation methods of QelRuntime: infer, infer_tracked, infer_with_context,
// infer_with_context_tracked and infer_stream, on the runtime object's
// inference engine. Each releases the interpreter lock while the engine runs
// (Ctrl-C interrupts it with KeyboardInterrupt); infer_stream's callback runs
// on the calling thread and takes the lock only for each call.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "memory_lock.hpp"
#include "inference_slot.hpp"
#include "methods.hpp"
#include "py_call_lane.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/json_record.hpp"
#include "qel/ffi_common/inference_result.hpp"
#include "qel/inference/engine/inference_engine.hpp"
#include "qel/inference/remote/remote.hpp"
#include "qel/inference/remote/truncate.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

// The request every generation method builds: the sampling defaults, the
// given model and token budget.
inference::GenerateRequest make_request(std::string prompt, std::optional<std::string> model,
                                        std::optional<uint64_t> max_tokens) {
  inference::GenerateRequest r;
  r.prompt = std::move(prompt);
  r.model = std::move(model);
  if (max_tokens) r.params.max_tokens = *max_tokens;
  return r;
}

// The Python exception of an engine failure: a request the caller must change
// (a prompt that cannot fit the model's window) is a ValueError, every other
// failure a RuntimeError; the message is the error's display text either way.
PyError engine_error(const inference::InferenceError& e) {
  if (e.code == inference::InferenceError::Code::InvalidRequest) return PyError::value_error(e.to_string());
  return PyError::runtime_error(e.to_string());
}

// The memory context for a request: assembled for the window of the model it
// will run on (0: unknown), and cut (whole lines) so that the whole prompt,
// the answer's token limit and the margin still fit that window; absent when
// empty or when nothing of it fits. Without a known window, the memory
// engine's default size.
std::optional<std::string> memory_context(RuntimeFields& fields, const inference::GenerateRequest& request,
                                          uint64_t window) {
  std::string text = with_memory(fields, [&](memgine::Memgine& memory) {
    return window == 0 ? memory.build_context_default(request.prompt)
                       : memory.build_context(request.prompt, static_cast<std::size_t>(window));
  });
  if (text.empty()) return std::nullopt;
  if (window == 0) return text;
  return inference::fit_context_to_window(text, request.prompt, request.tools,
                                          inference::answer_token_limit(request.params.max_tokens, window), window);
}

PyResult<Ref> generate(const Signature& sig, PyObject* self, PyObject* args, PyObject* kwargs, bool with_context,
                       bool tracked) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Opt<Text>, Opt<U64>>(sig, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [prompt, model, max_tokens] = *a;
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  inference::GenerateRequest request = make_request(prompt, std::move(model), max_tokens);
  std::shared_ptr<inference::InferenceEngine> e = *engine;
  std::optional<inference::RoutingDecision> decision;
  if (with_context) {
    // The model is chosen once: the context is sized for the model the
    // request then goes to (a routed request draws anew on every choice).
    auto chosen = block_on_without_gil(e->choose_model(request));
    if (!chosen) return std::unexpected(engine_error(chosen.error()));
    request.context = memory_context(**fields, request, chosen->context_length);
    decision = std::move(*chosen);
  }
  auto result = block_on_without_gil(e->generate_tracked(std::move(request), std::move(decision)));
  if (!result) return std::unexpected(engine_error(result.error()));
  if (tracked) return to_py_str(ffi_common::generate_result_to_json(*result));
  return to_py_str(result->text);
}

// The on_event callable of one infer_stream call.
struct EventCallback {
  explicit EventCallback(Ref f) : fn(std::move(f)) {}
  Ref fn;  // released with the last holder (deferred when that is not a Python thread)
  // Made by a call on the main thread: what on_event's calls let go of is that call's.
  const bool main_call = in_main_call();
  std::optional<InternalFailure> internal;  // read after the stream
  bool stopped = false;  // on_event ended the call (Ctrl-C, SystemExit): it is not called again
  std::mutex mu;         // guards internal and stopped
};

// One call of on_event with the event's JSON text, on the thread that drives
// the call. An exception it raises is printed the way the interpreter prints
// an unhandled one and the stream goes on; KeyboardInterrupt and SystemExit
// interrupt the whole call (infer_stream raises them); the binding's internal
// failure is kept and resumed once the stream has ended.
void deliver(EventCallback& cb, const std::string& json_text) {
  if (!python_reachable()) return;
  {
    std::lock_guard lock(cb.mu);
    if (cb.internal || cb.stopped) return;
  }
  GilAcquire gil;
  auto text = to_py_str(json_text);
  Ref result;
  if (text) {
    Ref call_args = Ref::steal(PyTuple_Pack(1, text->get()));
    if (call_args) result = Ref::steal(PyObject_Call(cb.fn.get(), call_args.get(), nullptr));
  }
  if (result) return;
  PyError e = text ? PyError::fetch() : std::move(text).error();
  if (auto failure = resumed_internal_failure(e)) {
    std::lock_guard lock(cb.mu);
    if (!cb.internal) cb.internal = std::move(failure);
    return;
  }
  DriveScope* scope = DriveScope::current();
  if (ends_the_call(e)) {
    {
      std::lock_guard lock(cb.mu);
      cb.stopped = true;
    }
    if (scope && rt::on_block_on_thread()) {
      scope->interrupt(std::move(e));
      return;
    }
    // Not on the thread that drives the call: nobody to raise it in. It is
    // reported, never acted on here (printing SystemExit would end the process).
    std::move(e).raise();
    PyErr_WriteUnraisable(cb.fn.get());
    return;
  }
  std::move(e).raise();
  PyErr_PrintEx(0);
}

// After on_event ended the call, or Ctrl-C stopped it, the stream ends at its
// next event: buffered events arrive without a wait, where the stop would
// otherwise be noticed.
bool stream_stopped(EventCallback& cb) {
  {
    std::lock_guard lock(cb.mu);
    if (cb.stopped) return true;
  }
  DriveScope* scope = DriveScope::current();
  return scope && rt::on_block_on_thread() && scope->stop().stop_requested();
}

inference::InferenceEngine::EventSink event_sink(std::shared_ptr<EventCallback> cb) {
  return [cb](const inference::StreamEvent&, std::string json_text) -> rt::awaitable<void> {
    if (stream_stopped(*cb)) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (may_call_here()) {
      auto call = call_here([cb, json_text = std::move(json_text)] { deliver(*cb, json_text); });
      co_await std::move(call);
      co_return;
    }
    auto call = call_in_lane([cb, json_text = std::move(json_text)]() -> CallbackAnswer {
      ForMainCall owner(cb->main_call);
      deliver(*cb, json_text);
      return std::string();
    });
    co_await std::move(call);
  };
}

// Reads tools_json: a JSON array of tool schemas, nothing after it.
PyResult<json::Array> read_tools(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(PyError::value_error("invalid tools JSON: " + value.error().to_string()));
  if (json::Array* list = value->get_array()) return std::move(*list);
  return std::unexpected(PyError::value_error("invalid tools JSON: invalid type: " +
                                              std::string(value->is_object() ? "map" : "value") +
                                              ", expected a sequence at line 1 column 1"));
}

}  // namespace

PyResult<Ref> infer(PyObject* self, PyObject* args, PyObject* kwargs) {
  return generate(entries::kInfer, self, args, kwargs, false, false);
}

PyResult<Ref> infer_tracked(PyObject* self, PyObject* args, PyObject* kwargs) {
  return generate(entries::kInferTracked, self, args, kwargs, false, true);
}

PyResult<Ref> infer_with_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  return generate(entries::kInferWithContext, self, args, kwargs, true, false);
}

PyResult<Ref> infer_with_context_tracked(PyObject* self, PyObject* args, PyObject* kwargs) {
  return generate(entries::kInferWithContextTracked, self, args, kwargs, true, true);
}

PyResult<Ref> infer_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Object, Opt<Text>, Opt<U64>, Opt<Text>, Opt<Text>>(entries::kInferStream, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [prompt, on_event, model, max_tokens, context, tools_json] = *a;
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  inference::GenerateRequest request = make_request(prompt, std::move(model), max_tokens);
  request.context = std::move(context);
  if (tools_json) {
    auto tools = read_tools(*tools_json);
    if (!tools) return std::unexpected(std::move(tools).error());
    request.tools = std::move(*tools);
  }
  auto cb = std::make_shared<EventCallback>(std::move(on_event));
  std::shared_ptr<inference::InferenceEngine> e = *engine;
  auto outcome = block_on_without_gil(e->forward_stream(std::move(request), event_sink(cb)));
  {
    std::lock_guard lock(cb->mu);
    if (cb->internal) throw *cb->internal;
  }
  if (!outcome) {
    // A request the caller must change is refused as infer refuses it.
    if (outcome.error().code == inference::InferenceError::Code::InvalidRequest) {
      return std::unexpected(engine_error(outcome.error()));
    }
    return std::unexpected(PyError::runtime_error("stream error: " + outcome.error().to_string()));
  }
  if (outcome->failure) return std::unexpected(PyError::runtime_error("stream error: " + outcome->failure->to_string()));
  json::Object result;
  result.insert_or_assign("text", std::move(outcome->text));
  result.insert_or_assign("tool_calls", inference::tool_calls_value(outcome->tool_calls));
  return to_py_str(json::to_string(json::Value(std::move(result))));
}

}  // namespace qel::ffi::methods
