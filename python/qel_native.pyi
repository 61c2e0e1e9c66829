"""Type stub of qel_native, written by scripts/gen_stubs.py from the module's
own method table: do not edit by hand."""
from typing import Any

__version__: str


class QelRuntime:
    def __init__(self) -> None: ...

    def register_agent_basics(self) -> Any:
        ...

    def state_set(self, key, value_json) -> Any:
        ...

    def state_get(self, key) -> Any:
        ...

    def state_exists(self, key) -> Any:
        ...

    def state_snapshot(self) -> Any:
        ...

    def state_keys(self) -> Any:
        ...

    def add_fact(self, subject, body, kind, _confidence=None) -> Any:
        ...

    def query_facts(self, query, k=None) -> Any:
        ...

    def fact_count(self) -> Any:
        ...

    def build_context(self, query, model_context_window=None) -> Any:
        """Build the full 4-layer context for a query. When `model_context_window`
        is provided, dynamically sizes the assembly budget based on the model's
        context window; otherwise uses the fixed 8K default."""
        ...

    def build_context_fast(self, query, model_context_window=None) -> Any:
        """Build context in Fast mode for latency-sensitive paths (voice, real-time).
        Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns."""
        ...

    def register_tool(self, name) -> Any:
        ...

    def register_policy(self, name, rule, target=None, key=None, pattern=None, value_json=None) -> Any:
        """Register a declarative policy that the engine enforces natively on every action.
        rule types: "deny_tool", "deny_tool_param", "require_state\""""
        ...

    def set_replan_config(self, max_replans, delay_ms=None) -> Any:
        """Set replan configuration on this runtime.
        max_replans: 0 = disabled (default). delay_ms: delay between attempts."""
        ...

    def event_count(self) -> Any:
        """Count of events in the runtime's execution log."""
        ...

    def secret_put(self, key, value, service=None) -> Any:
        """Store a UTF-8 secret. Replaces any existing value at (service, key)."""
        ...

    def secret_get(self, key, service=None) -> Any:
        """Read a UTF-8 secret. Raises if not found."""
        ...

    def secret_delete(self, key, service=None) -> Any:
        """Delete a secret (idempotent)."""
        ...

    def secret_status(self, key, service=None) -> Any:
        """Check if a secret exists without revealing the value."""
        ...

    def secret_available(self) -> Any:
        """Is an OS secret store backend available on this host?"""
        ...

    def permission_status(self, domain, target_bundle_id=None) -> Any:
        ...

    def permission_request(self, domain, target_bundle_id=None) -> Any:
        ...

    def permission_explain(self, domain, target_bundle_id=None) -> Any:
        ...

    def permission_domains(self) -> Any:
        ...

    def accounts_list(self) -> Any:
        ...

    def accounts_open(self, account_id=None) -> Any:
        ...

    def calendar_list(self) -> Any:
        ...

    def calendar_events(self, start_rfc3339, end_rfc3339, calendar_ids=None) -> Any:
        ...

    def contacts_containers(self) -> Any:
        ...

    def contacts_find(self, query, limit=50, container_ids=None) -> Any:
        ...

    def mail_accounts(self) -> Any:
        ...

    def mail_inbox(self, account_ids=None) -> Any:
        ...

    def mail_send(self, send_request_json) -> Any:
        ...

    def health_status(self) -> Any:
        ...

    def health_sleep(self, start_rfc3339, end_rfc3339) -> Any:
        ...

    def health_workouts(self, start_rfc3339, end_rfc3339) -> Any:
        ...

    def health_activity(self, start_ymd, end_ymd) -> Any:
        ...

    def browser_close(self) -> Any:
        """Shut down the browser session attached to this runtime. Idempotent.
        Prefer this over relying on Drop for clean teardown."""
        ...

    def browser_run(self, script_json, width=None, height=None) -> Any:
        """Run a JSON script of browser operations against a persistent Chromium
        session attached to this runtime instance. First call lazily launches
        Chromium; subsequent calls reuse the same session so element IDs
        resolve across invocations. The script format, its wait conditions and
        the report are described in the README, section "Browse scripts"."""
        ...

    def verify_proposal(self, proposal_json) -> Any:
        """Verify a proposal against this runtime's current state and registered tools.
        Returns JSON: {valid, issues, simulated_state}."""
        ...

    def execute_proposal(self, proposal_json, tool_fn) -> Any:
        """Execute a proposal using this runtime's state, policies, and tools."""
        ...

    def infer_stream(self, prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None) -> Any:
        """Stream inference events to a Python callback.
        Callback receives JSON event strings: {type:"text"|"tool_start"|"tool_delta"|"done", ...}.
        Returns final result JSON with accumulated text + tool_calls."""
        ...

    def ingest_skill(self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None) -> Any:
        ...

    def find_skill(self, persona, url, task, max_results=None) -> Any:
        ...

    def report_outcome(self, skill_name, outcome) -> Any:
        ...

    def persist_memory(self, path) -> Any:
        ...

    def load_memory(self, path) -> Any:
        ...

    def consolidate(self) -> Any:
        """Run memory consolidation ("dream") pass.
        Returns JSON ConsolidationReport with stats on pruning, GC, embedding, and evolution.
        
        This method holds the memory engine's mutex for the whole asynchronous pass; it
        releases the interpreter lock meanwhile, so concurrent Python threads keep running,
        but their memory calls wait until it has consolidated."""
        ...

    def infer(self, prompt, model=None, max_tokens=None) -> Any:
        """Generate text using a local Qwen3 model. Returns plain text."""
        ...

    def infer_tracked(self, prompt, model=None, max_tokens=None) -> Any:
        """Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata."""
        ...

    def infer_with_context(self, prompt, model=None, max_tokens=None) -> Any:
        """Generate text grounded with memory context from the memgine. Returns plain text."""
        ...

    def infer_with_context_tracked(self, prompt, model=None, max_tokens=None) -> Any:
        """Generate text grounded with memory context, with full tracking. Returns JSON."""
        ...

    def embed(self, texts, model=None) -> Any:
        """Generate embeddings for texts."""
        ...

    def rerank(self, query, documents, model=None, top_n=None, instruction=None) -> Any:
        """Rerank candidate documents against a query using a cross-encoder
        reranker model (Qwen3-Reranker family). Returns JSON string:
        `{ranked: [{index, score, document}, ...], model_used: "..."}`."""
        ...

    def classify(self, text, labels, model=None) -> Any:
        """Classify text against candidate labels."""
        ...

    def prepare_speech_runtime(self) -> Any:
        """Prepare the managed speech runtime and return its root path."""
        ...

    def transcribe(self, audio_path, model=None, language=None, prompt=None, timestamps=None) -> Any:
        """Transcribe a local audio file."""
        ...

    def synthesize(self, text, model=None, voice=None, language=None, speed=None, output_path=None, format=None, reference_audio_path=None, reference_text=None, voice_instruction=None) -> Any:
        """Synthesize speech to a local output file.
        
        `reference_audio_path` / `reference_text` / `voice_instruction`
        are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends
        ignore them."""
        ...

    def distill_skills(self, events_json) -> Any:
        """Distill skills from execution trace events."""
        ...

    def ingest_distilled_skills(self, skills_json) -> Any:
        """Ingest distilled skills into the memory graph."""
        ...

    def list_skills(self, domain=None) -> Any:
        """List all skills in the memory graph."""
        ...

    def domains_needing_evolution(self, threshold=None) -> Any:
        """Get domains needing skill evolution."""
        ...

    def repair_skill(self, skill_name) -> Any:
        """Repair a degraded skill using local inference.
        Returns the repaired code, or None if repair fails or skill isn't broken."""
        ...

    def evolve_skills(self, events_json, domain) -> Any:
        """Evolve skills for a domain based on failed trace events.
        Returns JSON array of newly generated DistilledSkill objects and ingests them."""
        ...

    def list_models(self) -> Any:
        """List available models."""
        ...

    def pull_model(self, name) -> Any:
        """Download a model."""
        ...

    def remove_model(self, name) -> Any:
        """Remove a downloaded model."""
        ...

    def list_models_unified(self) -> Any:
        """List all models from the unified registry (local + remote). Returns JSON array."""
        ...

    def register_model(self, schema_json) -> Any:
        """Register a model by persisting its schema to ~/.qel/models.json."""
        ...

    def route_model(self, prompt) -> Any:
        """Route a prompt and return the routing decision as JSON."""
        ...

    def model_stats(self) -> Any:
        """Get model performance stats as JSON."""
        ...

def execute(proposal_json, tool_names, tool_fn) -> Any:
    ...

def verify(proposal_json, initial_state_json=None, tool_names=None, max_actions=None) -> Any:
    ...

def simulate(proposal_json, initial_state_json=None) -> Any:
    ...

def optimize(proposal_json) -> Any:
    ...

def equivalent(p1_json, p2_json) -> Any:
    ...

def register_agent_runner(agent_fn) -> Any:
    """Store a global agent runner callback. Subsequent run_swarm / run_pipeline /
    run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls
    may omit `agent_fn` and will use the stored callback. Replacing an existing
    runner is allowed — the old one is dropped."""
    ...

def run_swarm(mode, agents_json, task, agent_fn=None, synthesizer_json=None) -> Any:
    ...

def run_pipeline(stages_json, task, agent_fn=None) -> Any:
    ...

def run_supervisor(workers_json, supervisor_json, task, max_rounds, agent_fn=None) -> Any:
    ...

def run_map_reduce(mapper_json, reducer_json, task, items_json, agent_fn=None) -> Any:
    ...

def run_vote(agents_json, task, agent_fn=None, synthesizer_json=None) -> Any:
    ...

def create_task(name, prompt, trigger=None, schedule=None, system_prompt=None) -> Any:
    ...

def run_task(task_json, agent_fn=None) -> Any:
    ...

def run_task_loop(task_json, agent_fn=None, max_iterations=None) -> Any:
    ...

def ensure_dream_task() -> Any:
    """Ensure a dream (memory consolidation) task exists in ~/.qel/tasks/.
    Returns true if a new task was created, false if one already existed."""
    ...

def rank_proposals(candidates_json, tools=None, cost_weight=None) -> Any:
    """Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal."""
    ...

__all__ = ['QelRuntime', 'execute', 'verify', 'simulate', 'optimize', 'equivalent', 'register_agent_runner', 'run_swarm', 'run_pipeline', 'run_supervisor', 'run_map_reduce', 'run_vote', 'create_task', 'run_task', 'run_task_loop', 'ensure_dream_task', 'rank_proposals']
