// Facts and context: add_fact, query_facts, fact_count, build_context,
// build_context_fast. Each holds the memory engine's mutex for its work on the
// engine, so calls from several threads run one after another, and releases
// the interpreter lock meanwhile (memory_lock.hpp).
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "qel/base/json.hpp"
#include "qel/base/time.hpp"
#include "args.hpp"
#include "entries.hpp"
#include "memory_lock.hpp"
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
  memgine::NewFact fact;
  fact.key = std::move(subject);
  fact.value = std::move(body);
  fact.source_type = "user";
  fact.authority = "peer";
  fact.ts = Timestamp::from_sys(std::chrono::system_clock::now());
  fact.scope = "global";
  fact.is_constraint = kind == "constraint";
  // All or nothing: ingestion is, and the answer (the new count: the new fact
  // always counts, and add_fact replaces none) is made before it. Making it
  // needs the interpreter lock, which the mutex never waits for: the fact goes
  // in only when the count the answer was made for still holds; another
  // thread's fact in between means a new answer and a new try.
  RuntimeFields& f = **fields;
  std::size_t before = with_memory(f, [](memgine::Memgine& engine) { return engine.fact_count(); });
  for (;;) {
    auto answer = to_py_int(before + 1);
    if (!answer) return answer;
    const std::optional<std::size_t> moved = with_memory(f, [&](memgine::Memgine& engine) -> std::optional<std::size_t> {
      if (engine.fact_count() != before) return engine.fact_count();
      fact.fact_id = fmt::format("py-{}", before);
      engine.ingest_fact(std::move(fact));
      return std::nullopt;
    });
    if (!moved) return answer;
    before = *moved;
  }
}

PyResult<Ref> query_facts(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text, Opt<U32>>(entries::kQueryFacts, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto& [query, k] = *a;
  json::Array out = with_memory(**fields, [&](const memgine::Memgine& engine) {
    json::Array found;
    std::vector<memgine::NodeIndex> seeds = engine.lexical_search_nodes(query, 5);
    if (!seeds.empty()) {
      auto ranked = engine.score_nodes(seeds, std::nullopt, 0.5f, k.value_or(5));
      for (const memgine::RankedNode& r : ranked) {
        const memgine::MemoryNode* node = engine.graph.node(r.node);
        if (node == nullptr) continue;
        json::Object fact;
        fact.emplace("body", node->body);
        fact.emplace("confidence", score_value(static_cast<double>(r.score)));
        fact.emplace("subject", node->subject);
        found.emplace_back(std::move(fact));
      }
    }
    return found;
  });
  return to_py_str(json::to_string(json::Value(std::move(out))));
}

PyResult<Ref> fact_count(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  const std::size_t count = with_memory(**fields, [](const memgine::Memgine& engine) { return engine.fact_count(); });
  return to_py_int(count);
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
  std::vector<memgine::Memgine::SurfacedMark> marked;
  std::string text = with_memory(
      **fields, [&](memgine::Memgine& engine) { return engine.build_context_with_mode(query, w, mode, &marked); });
  PyResult<Ref> out = to_py_str(text);
  if (!out && !marked.empty()) {
    // The text never reached the caller (no memory for it): its facts were
    // not shown, and a later context may show them.
    with_memory(**fields, [&](memgine::Memgine& engine) { engine.unmark_surfaced(marked); });
  }
  return out;
}

}  // namespace

PyResult<Ref> build_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  return context(entries::kBuildContext, memgine::ContextMode::Full, self, args, kwargs);
}

PyResult<Ref> build_context_fast(PyObject* self, PyObject* args, PyObject* kwargs) {
  return context(entries::kBuildContextFast, memgine::ContextMode::Fast, self, args, kwargs);
}

}  // namespace qel::ffi::methods
