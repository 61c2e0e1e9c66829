#include "entries.hpp"

namespace qel::ffi::entries {

namespace {
constexpr const char* kClass = "QelRuntime";
constexpr const char* kModule = nullptr;
}  // namespace

const Signature kNew(kClass, "__new__", "()", "");

const Signature kExecute(kModule, "execute", "(proposal_json, tool_names, tool_fn)", "");
const Signature kVerify(kModule, "verify",
                        "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)", "");
const Signature kSimulate(kModule, "simulate", "(proposal_json, initial_state_json=None)", "");
const Signature kOptimize(kModule, "optimize", "(proposal_json)", "");
const Signature kEquivalent(kModule, "equivalent", "(p1_json, p2_json)", "");
const Signature kRegisterAgentRunner(
    kModule, "register_agent_runner", "(agent_fn)",
    "Store a global agent runner callback. Subsequent run_swarm / run_pipeline /\n"
    "run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls\n"
    "may omit `agent_fn` and will use the stored callback. Replacing an existing\n"
    "runner is allowed \u2014 the old one is dropped.");
const Signature kRankProposals(
    kModule, "rank_proposals", "(candidates_json, tools=None, cost_weight=None)",
    "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal.");
const Signature kRunSwarm(kModule, "run_swarm", "(mode, agents_json, task, agent_fn=None, synthesizer_json=None)",
                          "");
const Signature kRunPipeline(kModule, "run_pipeline", "(stages_json, task, agent_fn=None)", "");
const Signature kRunSupervisor(kModule, "run_supervisor",
                               "(workers_json, supervisor_json, task, max_rounds, agent_fn=None)", "");
const Signature kRunMapReduce(kModule, "run_map_reduce",
                              "(mapper_json, reducer_json, task, items_json, agent_fn=None)", "");
const Signature kRunVote(kModule, "run_vote", "(agents_json, task, agent_fn=None, synthesizer_json=None)", "");
const Signature kCreateTask(kModule, "create_task", "(name, prompt, trigger=None, schedule=None, system_prompt=None)",
                            "");
const Signature kRunTask(kModule, "run_task", "(task_json, agent_fn=None)", "");
const Signature kRunTaskLoop(kModule, "run_task_loop", "(task_json, agent_fn=None, max_iterations=None)", "");
const Signature kEnsureDreamTask(kModule, "ensure_dream_task", "()",
                                 "Ensure a dream (memory consolidation) task exists in ~/.qel/tasks/.\n"
                                 "Returns true if a new task was created, false if one already existed.");

const Signature kRegisterAgentBasics(kClass, "register_agent_basics", "($self)", "");
const Signature kStateSet(kClass, "state_set", "($self, key, value_json)", "");
const Signature kStateGet(kClass, "state_get", "($self, key)", "");
const Signature kStateExists(kClass, "state_exists", "($self, key)", "");
const Signature kStateSnapshot(kClass, "state_snapshot", "($self)", "");
const Signature kStateKeys(kClass, "state_keys", "($self)", "");
const Signature kAddFact(kClass, "add_fact", "($self, subject, body, kind, _confidence=None)", "");
const Signature kQueryFacts(kClass, "query_facts", "($self, query, k=None)", "");
const Signature kFactCount(kClass, "fact_count", "($self)", "");
const Signature kBuildContext(
    kClass, "build_context", "($self, query, model_context_window=None)",
    "Build the full 4-layer context for a query. When `model_context_window`\n"
    "is provided, dynamically sizes the assembly budget based on the model's\n"
    "context window; otherwise uses the fixed 8K default.");
const Signature kBuildContextFast(
    kClass, "build_context_fast", "($self, query, model_context_window=None)",
    "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
    "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns.");
const Signature kRegisterTool(kClass, "register_tool", "($self, name)", "");
const Signature kRegisterPolicy(
    kClass, "register_policy", "($self, name, rule, target=None, key=None, pattern=None, value_json=None)",
    "Register a declarative policy that the engine enforces natively on every action.\n"
    "rule types: \"deny_tool\", \"deny_tool_param\", \"require_state\"");
const Signature kSetReplanConfig(kClass, "set_replan_config", "($self, max_replans, delay_ms=None)",
                                 "Set replan configuration on this runtime.\n"
                                 "max_replans: 0 = disabled (default). delay_ms: delay between attempts.");
const Signature kEventCount(kClass, "event_count", "($self)",
                            "Count of events in the runtime's execution log.");
const Signature kVerifyProposal(
    kClass, "verify_proposal", "($self, proposal_json)",
    "Verify a proposal against this runtime's current state and registered tools.\n"
    "Returns JSON: {valid, issues, simulated_state}.");
const Signature kExecuteProposal(kClass, "execute_proposal", "($self, proposal_json, tool_fn)",
                                 "Execute a proposal using this runtime's state, policies, and tools.");
const Signature kInferStream(
    kClass, "infer_stream", "($self, prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None)",
    "Stream inference events to a Python callback.\n"
    "Callback receives JSON event strings: {type:\"text\"|\"tool_start\"|\"tool_delta\"|\"done\", ...}.\n"
    "Returns final result JSON with accumulated text + tool_calls.");
const Signature kInfer(kClass, "infer", "($self, prompt, model=None, max_tokens=None)",
                       "Generate text using a local Qwen3 model. Returns plain text.");
const Signature kInferTracked(kClass, "infer_tracked", "($self, prompt, model=None, max_tokens=None)",
                              "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata.");
const Signature kInferWithContext(kClass, "infer_with_context", "($self, prompt, model=None, max_tokens=None)",
                                  "Generate text grounded with memory context from the memgine. Returns plain text.");
const Signature kInferWithContextTracked(
    kClass, "infer_with_context_tracked", "($self, prompt, model=None, max_tokens=None)",
    "Generate text grounded with memory context, with full tracking. Returns JSON.");
const Signature kIngestSkill(
    kClass, "ingest_skill",
    "($self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)", "");
const Signature kFindSkill(kClass, "find_skill", "($self, persona, url, task, max_results=None)", "");
const Signature kReportOutcome(kClass, "report_outcome", "($self, skill_name, outcome)", "");
const Signature kPersistMemory(kClass, "persist_memory", "($self, path)", "");
const Signature kLoadMemory(kClass, "load_memory", "($self, path)", "");
const Signature kConsolidate(
    kClass, "consolidate", "($self)",
    "Run memory consolidation (\"dream\") pass.\n"
    "Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.\n"
    "\n"
    "This method holds the memory engine's mutex for the whole asynchronous pass; it\n"
    "releases the interpreter lock meanwhile, so concurrent Python threads keep running,\n"
    "but their memory calls wait until it has consolidated.");
const Signature kDistillSkills(kClass, "distill_skills", "($self, events_json)",
                               "Distill skills from execution trace events.");
const Signature kIngestDistilledSkills(kClass, "ingest_distilled_skills", "($self, skills_json)",
                                       "Ingest distilled skills into the memory graph.");
const Signature kListSkills(kClass, "list_skills", "($self, domain=None)",
                            "List all skills in the memory graph.");
const Signature kDomainsNeedingEvolution(kClass, "domains_needing_evolution", "($self, threshold=None)",
                                         "Get domains needing skill evolution.");
const Signature kRepairSkill(kClass, "repair_skill", "($self, skill_name)",
                             "Repair a degraded skill using local inference.\n"
                             "Returns the repaired code, or None if repair fails or skill isn't broken.");
const Signature kEvolveSkills(
    kClass, "evolve_skills", "($self, events_json, domain)",
    "Evolve skills for a domain based on failed trace events.\n"
    "Returns JSON array of newly generated DistilledSkill objects and ingests them.");

const Signature kEmbed(kClass, "embed", "($self, texts, model=None)", "Generate embeddings for texts.");
const Signature kRerank(kClass, "rerank", "($self, query, documents, model=None, top_n=None, instruction=None)",
                        "Rerank candidate documents against a query using a cross-encoder\n"
                        "reranker model (Qwen3-Reranker family). Returns JSON string:\n"
                        "`{ranked: [{index, score, document}, ...], model_used: \"...\"}`.");
const Signature kClassify(kClass, "classify", "($self, text, labels, model=None)",
                          "Classify text against candidate labels.");

const Signature kListModels(kClass, "list_models", "($self)", "List available models.");
const Signature kPullModel(kClass, "pull_model", "($self, name)", "Download a model.");
const Signature kRemoveModel(kClass, "remove_model", "($self, name)", "Remove a downloaded model.");
const Signature kListModelsUnified(kClass, "list_models_unified", "($self)",
                                   "List all models from the unified registry (local + remote). Returns JSON array.");
const Signature kRegisterModel(kClass, "register_model", "($self, schema_json)",
                               "Register a model by persisting its schema to ~/.qel/models.json.");
const Signature kRouteModel(kClass, "route_model", "($self, prompt)",
                            "Route a prompt and return the routing decision as JSON.");
const Signature kModelStats(kClass, "model_stats", "($self)", "Get model performance stats as JSON.");

}  // namespace qel::ffi::entries
