// The memory engine's maintenance and learned skills: consolidate,
// ingest_distilled_skills and domains_needing_evolution. All three keep the
// interpreter lock and hold the memory engine's mutex for the whole call.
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
  auto engine = (*fields)->memgine.lock();
  // The whole pass runs with both locks held (documented on the method).
  // A pass with nothing to change needs no copy to put back.
  const auto pass = [&] { return block_on_with_gil(engine->consolidate()); };
  memgine::ConsolidationReport report = engine->consolidation_has_work() ? change_restoring(*engine, pass) : pass();
  return to_py_str(report.to_json());
}

PyResult<Ref> ingest_distilled_skills(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Text>(entries::kIngestDistilledSkills, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  auto skills = json::from_str<std::vector<memgine::DistilledSkill>>(std::get<0>(*a));
  if (!skills) return std::unexpected(PyError::value_error(skills.error().to_string()));
  auto engine = (*fields)->memgine.lock();
  std::size_t stored = change_restoring(*engine, [&] { return engine->ingest_distilled_skills(*skills).size(); });
  return to_py_int(stored);
}

PyResult<Ref> domains_needing_evolution(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto fields = extract_runtime_ref(self);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto a = read_args<Opt<F64>>(entries::kDomainsNeedingEvolution, args, kwargs);
  if (!a) return std::unexpected(std::move(a).error());
  std::vector<std::string> domains =
      (*fields)->memgine.read()->domains_needing_evolution(std::get<0>(*a).value_or(0.6));
  return to_py_list(domains);
}

}  // namespace qel::ffi::methods
