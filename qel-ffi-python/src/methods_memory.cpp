// Facts and context: add_fact, query_facts, fact_count, build_context,
// build_context_fast. All keep the interpreter lock and take the memory
// engine's mutex for the whole call, so calls from several threads run one
// after another.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qel/base/json.hpp"
#include "qel/base/time.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "methods.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

namespace {

// A 32-bit score as the JSON number of its 64-bit widening; null when not finite.
json::Value score_value(double score) {
  if (!std::isfinite(score)) return json::Value(nullptr);
  return json::Value(score);
}

}  // namespace

PyResult<Ref> add_fact(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  // The confidence is read (and so type-checked) but has no effect.
  auto a = read_args<Text, Text, Text, Opt<F64>>(entries::kAddFact, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [subject, body, kind, confidence] = *a;
  auto engine = (*fields)->memgine.lock();
  // All or nothing: ingestion is, and the answer is made before it (the new
  // fact always counts, and add_fact replaces none).
  const std::size_t before = engine->fact_count();
  auto answer = to_py_int(before + 1);
  if (!answer) return answer;
  memgine::NewFact fact;
  fact.fact_id = fmt::format("py-{}", before);
  fact.key = std::move(subject);
  fact.value = std::move(body);
  fact.source_type = "user";
  fact.authority = "peer";
  fact.ts = Timestamp::from_sys(std::chrono::system_clock::now());
  fact.scope = "global";
  fact.is_constraint = kind == "constraint";
  engine->ingest_fact(std::move(fact));
  return engine->fact_count() == before + 1 ? std::move(answer) : to_py_int(engine->fact_count());
}

PyResult<Ref> query_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Opt<U32>>(entries::kQueryFacts, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [query, k] = *a;
  json::Array out;
  {
    auto engine = (*fields)->memgine.read();
    std::vector<memgine::NodeIndex> seeds = engine->lexical_search_nodes(query, 5);
    if (!seeds.empty()) {
      auto ranked = engine->score_nodes(seeds, std::nullopt, 0.5f, k.value_or(5));
      for (const memgine::RankedNode& r : ranked) {
        const memgine::MemoryNode* node = engine->graph.node(r.node);
        if (node == nullptr) continue;
        json::Object fact;
        fact.emplace("body", node->body);
        fact.emplace("confidence", score_value(static_cast<double>(r.score)));
        fact.emplace("subject", node->subject);
        out.emplace_back(std::move(fact));
      }
    }
  }
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

PyResult<Ref> fact_count(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  return to_py_int((*fields)->memgine.read()->fact_count());
}

namespace {

PyResult<Ref> context(const Signature& sig, memgine::ContextMode mode, PyObject* self, PyObject* args,
                      PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Opt<U32>>(sig, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [query, window] = *a;
  std::optional<std::size_t> w;
  if (window) w = *window;
  std::string text = (*fields)->memgine.lock()->build_context_with_mode(query, w, mode);
  return to_py_str(text);
}

}  // namespace

PyResult<Ref> build_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  return context(entries::kBuildContext, memgine::ContextMode::Full, self, args, kwargs);
}

PyResult<Ref> build_context_fast(PyObject* self, PyObject* args, PyObject* kwargs) {
  return context(entries::kBuildContextFast, memgine::ContextMode::Fast, self, args, kwargs);
}

}  // namespace qel::ffi::methods
