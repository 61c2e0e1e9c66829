// The memory engine's maintenance and learned skills: consolidate,
// ingest_distilled_skills and domains_needing_evolution. Each holds the memory
// engine's mutex for its work on the engine, with the interpreter lock
// released (memory_lock.hpp).
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/base/rt.hpp"
#include "qel/memgine/consolidation.hpp"
#include "qel/memgine/distill.hpp"
#include "args.hpp"
#include "block_on.hpp"
#include "entries.hpp"
#include "memory_change.hpp"
#include "memory_lock.hpp"
#include "methods.hpp"
#include "runtime_fields.hpp"
#include "runtime_object.hpp"
#include "trampoline.hpp"

namespace qel::ffi::methods {

PyResult<Ref> consolidate(PyObject* self) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  // Refused before the engine is locked and saved: a callback may not block here.
  if (rt::in_runtime_thread()) throw InternalFailure(rt::Error::nested_block_on().message);
  RuntimeFields& f = **fields;
  // A pass that never waits (the runtime object's engine has no model) gives
  // its report before it changes anything: the text is made first, and the
  // change made only while the engine would give that same report, so that a
  // failure to make the text (MemoryError) leaves the memory as it was. When
  // other calls keep changing the engine in between, the pass is done as below.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<std::string> planned = with_memory(f, [](const memgine::Memgine& engine) -> std::optional<std::string> {
      std::optional<memgine::Memgine::AtOncePass> pass = engine.plan_consolidation();
      if (!pass) return std::nullopt;
      return pass->report.to_json();
    });
    if (!planned) break;
    PyResult<Ref> out = to_py_str(*planned);
    if (!out) return out;
    const bool applied = with_memory(f, [&](memgine::Memgine& engine) {
      std::optional<memgine::Memgine::AtOncePass> pass = engine.plan_consolidation();
      if (!pass || pass->report.to_json() != *planned) return false;
      engine.apply_consolidation(std::move(*pass));
      return true;
    });
    if (applied) return out;
  }
  // The mutex is held for the whole pass, the interpreter lock is not: other
  // Python threads run on, and their memory calls wait for the pass.
  memgine::ConsolidationReport report = drive_without_gil([&f](detail::Driving& driving) -> memgine::ConsolidationReport {
    auto engine = f.memgine.lock();
    // A pass that never waits (the runtime object's engine has no model) is
    // all or nothing by itself, and needs no runtime.
    if (std::optional<memgine::ConsolidationReport> done = engine->consolidate_at_once()) return std::move(*done);
    // One that waits is undone from a copy; one with nothing to change needs none.
    const auto pass = [&] { return driving.run(engine->consolidate()); };
    return engine->consolidation_has_work() ? change_restoring(*engine, pass) : pass();
  });
  return to_py_str(report.to_json());
}

PyResult<Ref> ingest_distilled_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kIngestDistilledSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto skills = json::from_str<std::vector<memgine::DistilledSkill>>(std::get<0>(*a));
  if (!skills) return std::unexpected(PyError::value_error(skills.error().to_string()));
  std::size_t stored = with_memory(**fields, [&](memgine::Memgine& engine) {
    return engine.ingest_distilled_skills(*skills).size();  // all or nothing
  });
  return to_py_int(stored);
}

PyResult<Ref> domains_needing_evolution(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Opt<F64>>(entries::kDomainsNeedingEvolution, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  const double threshold = std::get<0>(*a).value_or(0.6);
  std::vector<std::string> domains = with_memory(
      **fields, [&](const memgine::Memgine& engine) { return engine.domains_needing_evolution(threshold); });
  return to_py_list(domains);
}

}  // namespace qel::ffi::methods
