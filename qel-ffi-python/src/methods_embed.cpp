// embed, rerank and classify: the inference engine's non-generative
// operations. Each reads its arguments, builds the engine on first use, runs
// the operation with the interpreter lock released and answers JSON text; an
// engine failure raises RuntimeError with the error's display text.
#include <string>
#include <vector>

#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "inference_slot.hpp"
#include "methods.hpp"
#include "qel/base/json_record.hpp"
#include "qel/inference/engine/embedding_slot.hpp"
#include "qel/inference/engine/retrieval.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

// A sequence of str; a str itself is refused before the sequence is looked at.
struct StrVec {
  using value = std::vector<std::string>;
  static PyResult<value> convert(PyObject* o) {
    if (PyUnicode_Check(o)) return std::unexpected(PyError::type_error("Can't extract `str` to `Vec`"));
    return TextList::convert(o);
  }
};

template <class T>
PyResult<T> engine_answer(std::expected<T, inference::InferenceError> out) {
  if (!out) return std::unexpected(PyError::runtime_error(out.error().to_string()));
  return std::move(*out);
}

}  // namespace

PyResult<Ref> embed(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<StrVec, Opt<Text>>(entries::kEmbed, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  inference::EmbedRequest request;
  request.texts = std::move(std::get<0>(*a));
  request.model = std::move(std::get<1>(*a));
  auto out = engine_answer(block_on_without_gil(inference::embed(**engine, std::move(request))));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(inference::embeddings_json_text(*out));
}

PyResult<Ref> rerank(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, StrVec, Opt<Text>, Opt<U64>, Opt<Text>>(entries::kRerank, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  auto& [query, documents, model, top_n, instruction] = *a;
  inference::RerankRequest request{std::move(query), std::move(documents), std::move(model), top_n,
                                   std::move(instruction)};
  auto out = engine_answer(block_on_without_gil(inference::rerank(**engine, std::move(request))));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(json::to_string(*out));
}

PyResult<Ref> classify(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, StrVec, Opt<Text>>(entries::kClassify, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto engine = inference_engine_of(**fields);
  if (!engine) return std::unexpected(std::move(engine).error());
  inference::ClassifyRequest request{std::move(std::get<0>(*a)), std::move(std::get<1>(*a)),
                                     std::move(std::get<2>(*a))};
  auto out = engine_answer(block_on_without_gil(inference::classify(**engine, std::move(request))));
  if (!out) return std::unexpected(std::move(out).error());
  return to_py_str(json::to_string(*out));
}

}  // namespace qel::ffi::methods
