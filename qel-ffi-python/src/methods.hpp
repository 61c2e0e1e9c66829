#pragma once
// Implementations of the methods of QelRuntime (arguments read inside; `self`
// is checked with extract_runtime_ref first).
#include <memory>

#include "args.hpp"
#include "py_error.hpp"

namespace qel::inference {
class ModelEngine;
}

namespace qel::ffi::entries {
// Speech (their signatures live with their methods).
extern const Signature kPrepareSpeechRuntime;
extern const Signature kTranscribe;
extern const Signature kSynthesize;
}  // namespace qel::ffi::entries

namespace qel::ffi::methods {

// State, registry and policies.
PyResult<Ref> register_agent_basics(PyObject* self);
PyResult<Ref> state_set(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> state_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> state_exists(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> state_snapshot(PyObject* self);
PyResult<Ref> state_keys(PyObject* self);
PyResult<Ref> register_tool(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> register_policy(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> set_replan_config(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> event_count(PyObject* self);

// Static checks against the runtime's state and tools.
PyResult<Ref> verify_proposal(PyObject* self, PyObject* args, PyObject* kwargs);

// Running a proposal on the runtime's own engine runtime.
PyResult<Ref> execute_proposal(PyObject* self, PyObject* args, PyObject* kwargs);

// Facts and context.
PyResult<Ref> add_fact(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> query_facts(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> fact_count(PyObject* self);
PyResult<Ref> build_context(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> build_context_fast(PyObject* self, PyObject* args, PyObject* kwargs);

// Skills.
PyResult<Ref> ingest_skill(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> find_skill(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> report_outcome(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> list_skills(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> distill_skills(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> evolve_skills(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> repair_skill(PyObject* self, PyObject* args, PyObject* kwargs);

// Maintenance and learned skills.
PyResult<Ref> consolidate(PyObject* self);
PyResult<Ref> ingest_distilled_skills(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> domains_needing_evolution(PyObject* self, PyObject* args, PyObject* kwargs);

// Embeddings, reranking and classification.
PyResult<Ref> embed(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> rerank(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> classify(PyObject* self, PyObject* args, PyObject* kwargs);

// The memory file.
PyResult<Ref> persist_memory(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> load_memory(PyObject* self, PyObject* args, PyObject* kwargs);

// Generation: plain, tracked, with memory context, streamed.
PyResult<Ref> infer(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> infer_tracked(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> infer_with_context(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> infer_with_context_tracked(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> infer_stream(PyObject* self, PyObject* args, PyObject* kwargs);

// Models: listings, downloads, registration, routing and statistics.
PyResult<Ref> list_models(PyObject* self);
PyResult<Ref> pull_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> remove_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> list_models_unified(PyObject* self);
PyResult<Ref> register_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> route_model(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> model_stats(PyObject* self);
// The runtime object's engine, built on the first call that needs it.
PyResult<std::shared_ptr<inference::ModelEngine>> model_engine_of(PyObject* self);

// Speech: the managed runtime, transcription and synthesis.
PyResult<Ref> prepare_speech_runtime(PyObject* self);
PyResult<Ref> transcribe(PyObject* self, PyObject* args, PyObject* kwargs);
PyResult<Ref> synthesize(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace qel::ffi::methods
