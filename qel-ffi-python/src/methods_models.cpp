// Model management methods of QelRuntime: listings, downloads, removal,
// registration, routing and statistics, on the runtime object's model engine
// (built on first use, without the interpreter lock). pull_model, route_model
// and model_stats release the interpreter lock while they run on the shared
// runtime; remove_model and register_model, which work on the user's files,
// release it too; the listings read memory and the presence of files.
#include <memory>
#include <string>

#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "model_engine_slot.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/engine/model_engine.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

std::shared_ptr<inference::ModelEngine> model_engine(RuntimeFields& fields) { return model_engine_slot(fields); }

}  // namespace

// Gives each method below its engine, or the Python exception to return instead. A receiver that
// extract_runtime_ref rejects keeps that function's own error; a std::exception thrown while the
// engine is obtained becomes a RuntimeError with its text. The caller shares ownership of the
// engine it gets.
PyResult<std::shared_ptr<inference::ModelEngine>> model_engine_of(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  try {
    // The call belongs inside the try: the engine is built on first use, so this is where a failed
    // build throws.
    return model_engine(**fields);
  } catch (const std::exception& e) {
    return std::unexpected(PyError::runtime_error(std::string("cannot build the inference engine: ") + e.what()));
  }
}

PyResult<Ref> list_models(PyObject* self) {
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  // Listing and JSON text are both made with the interpreter lock held, so other Python threads
  // wait meanwhile.
  return to_py_str(json::to_string((*engine)->list_models()));
}

PyResult<Ref> list_models_unified(PyObject* self) {
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  return to_py_str(json::to_string((*engine)->list_models_unified()));
}

// Arguments are read before the engine is asked for, so a call with wrong arguments fails without
// building one.
PyResult<Ref> pull_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text>(entries::kPullModel, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto e = *engine;
  auto path = block_on_without_gil(e->model_pull(std::move(std::get<0>(*a))));
  if (!path) return std::unexpected(PyError::runtime_error(path.error().to_string()));
  // A POSIX path is bytes that need not be UTF-8. Such bytes are replaced here, so the returned
  // text may then differ from the name on disk.
  return to_py_str(text::to_utf8_lossy(path->string()));
}

PyResult<Ref> remove_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text>(entries::kRemoveModel, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  // Declared outside the block so that the outcome outlives it: the exception is made only once
  // the interpreter lock is held again.
  std::expected<void, inference::InferenceError> r;
  {
    // Until restore() no Python object may be touched; the model name was already read out of the
    // arguments.
    GilRelease released;
    r = (*engine)->remove_model(std::get<0>(*a));
    released.restore();
  }
  if (!r) return std::unexpected(PyError::runtime_error(r.error().to_string()));
  return py_none();
}

PyResult<Ref> register_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text>(entries::kRegisterModel, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  std::expected<void, inference::RegisterError> r;
  {
    // Waits for the registry's file lock, which other processes share.
    GilRelease released;
    r = (*engine)->register_model(std::get<0>(*a));
    released.restore();
  }
  if (!r) {
    // A schema the caller must correct is a ValueError, any other failure to register a
    // RuntimeError.
    return std::unexpected(r.error().invalid_schema ? PyError::value_error(r.error().message)
                                                    : PyError::runtime_error(r.error().message));
  }
  return py_none();
}

PyResult<Ref> route_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto a = read_args<Text>(entries::kRouteModel, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto e = *engine;
  // Routing yields a plain decision, not an expected, so there is no engine error to turn into an
  // exception here.
  inference::RoutingDecision d = block_on_without_gil(e->route_model(std::move(std::get<0>(*a))));
  return to_py_str(json::to_string(d));
}

PyResult<Ref> model_stats(PyObject* self) {
  auto engine = model_engine_of(self);
  if (!engine) return std::unexpected(std::move(engine).error());
  // The engine is a parameter, not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object. The frame thus keeps the engine alive across
  // the co_await.
  auto stats_json = [](std::shared_ptr<inference::ModelEngine> e) -> rt::awaitable<std::string> {
    auto profiles = co_await e->model_stats();
    // Serialized inside the coroutine, hence still without the interpreter lock; only the finished
    // text goes back to be made a Python string.
    co_return json::to_string(profiles);
  };
  return to_py_str(block_on_without_gil(stats_json(*engine)));
}

}  // namespace qel::ffi::methods
