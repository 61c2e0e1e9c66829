"""The public surface of qel_native: every entry's text signature and docstring.

Entries appear here in the order Python lists them. The module registers an
entry once the part of the system behind it works, so tests check that every
registered entry matches this table, not that every row is registered.
"""

FUNCTIONS = [
    ("execute", "(proposal_json, tool_names, tool_fn)", None),
    ("verify", "(proposal_json, initial_state_json=None, tool_names=None, max_actions=None)", None),
    ("simulate", "(proposal_json, initial_state_json=None)", None),
    ("optimize", "(proposal_json)", None),
    ("equivalent", "(p1_json, p2_json)", None),
    ("register_agent_runner", "(agent_fn)",
     "Store a global agent runner callback. Subsequent run_swarm / run_pipeline /\n"
     "run_supervisor / run_map_reduce / run_vote / run_task / run_task_loop calls\n"
     "may omit `agent_fn` and will use the stored callback. Replacing an existing\n"
     "runner is allowed \u2014 the old one is dropped."),
    ("run_swarm", "(mode, agents_json, task, agent_fn=None, synthesizer_json=None)", None),
    ("run_pipeline", "(stages_json, task, agent_fn=None)", None),
    ("run_supervisor", "(workers_json, supervisor_json, task, max_rounds, agent_fn=None)", None),
    ("run_map_reduce", "(mapper_json, reducer_json, task, items_json, agent_fn=None)", None),
    ("run_vote", "(agents_json, task, agent_fn=None, synthesizer_json=None)", None),
    ("create_task", "(name, prompt, trigger=None, schedule=None, system_prompt=None)", None),
    ("run_task", "(task_json, agent_fn=None)", None),
    ("run_task_loop", "(task_json, agent_fn=None, max_iterations=None)", None),
    ("ensure_dream_task", "()",
     "Ensure a dream (memory consolidation) task exists in ~/.qel/tasks/.\n"
     "Returns true if a new task was created, false if one already existed."),
    ("rank_proposals", "(candidates_json, tools=None, cost_weight=None)",
     "Score and rank candidate proposals (standalone). Returns JSON array of ScoredProposal."),
]

# Methods of subsystems 1 to 5 (the binding's own), in the class's order.
# A docstring of ... is checked by the test that owns it (free wording).
METHODS = [
    ("register_agent_basics", "($self)", None),
    ("state_set", "($self, key, value_json)", None),
    ("state_get", "($self, key)", None),
    ("state_exists", "($self, key)", None),
    ("state_snapshot", "($self)", None),
    ("state_keys", "($self)", None),
    ("add_fact", "($self, subject, body, kind, _confidence=None)", None),
    ("query_facts", "($self, query, k=None)", None),
    ("fact_count", "($self)", None),
    ("build_context", "($self, query, model_context_window=None)",
     "Build the full 4-layer context for a query. When `model_context_window`\n"
     "is provided, dynamically sizes the assembly budget based on the model's\n"
     "context window; otherwise uses the fixed 8K default."),
    ("build_context_fast", "($self, query, model_context_window=None)",
     "Build context in Fast mode for latency-sensitive paths (voice, real-time).\n"
     "Skips: embedding flush, skill lookup, PPR-based scoring, known unknowns."),
    ("register_tool", "($self, name)", None),
    ("register_policy", "($self, name, rule, target=None, key=None, pattern=None, value_json=None)", ...),
    ("set_replan_config", "($self, max_replans, delay_ms=None)",
     "Set replan configuration on this runtime.\n"
     "max_replans: 0 = disabled (default). delay_ms: delay between attempts."),
    ("event_count", "($self)", "Count of events in the runtime's execution log."),
    # Desktop services: the secret store, permission domains and the integrations.
    ("secret_put", "($self, key, value, service=None)",
     "Store a UTF-8 secret. Replaces any existing value at (service, key)."),
    ("secret_get", "($self, key, service=None)", "Read a UTF-8 secret. Raises if not found."),
    ("secret_delete", "($self, key, service=None)", "Delete a secret (idempotent)."),
    ("secret_status", "($self, key, service=None)", "Check if a secret exists without revealing the value."),
    ("secret_available", "($self)", "Is an OS secret store backend available on this host?"),
    ("permission_status", "($self, domain, target_bundle_id=None)", None),
    ("permission_request", "($self, domain, target_bundle_id=None)", None),
    ("permission_explain", "($self, domain, target_bundle_id=None)", None),
    ("permission_domains", "($self)", None),
    ("accounts_list", "($self)", None),
    ("accounts_open", "($self, account_id=None)", None),
    ("calendar_list", "($self)", None),
    ("calendar_events", "($self, start_rfc3339, end_rfc3339, calendar_ids=None)", None),
    ("contacts_containers", "($self)", None),
    ("contacts_find", "($self, query, limit=50, container_ids=None)", None),
    ("mail_accounts", "($self)", None),
    ("mail_inbox", "($self, account_ids=None)", None),
    ("mail_send", "($self, send_request_json)", None),
    ("health_status", "($self)", None),
    ("health_sleep", "($self, start_rfc3339, end_rfc3339)", None),
    ("health_workouts", "($self, start_rfc3339, end_rfc3339)", None),
    ("health_activity", "($self, start_ymd, end_ymd)", None),
    ("browser_close", "($self)",
     "Shut down the browser session attached to this runtime. Idempotent.\n"
     "Prefer this over relying on Drop for clean teardown."),
    ("browser_run", "($self, script_json, width=None, height=None)",
     "Run a JSON script of browser operations against a persistent Chromium\n"
     "session attached to this runtime instance. First call lazily launches\n"
     "Chromium; subsequent calls reuse the same session so element IDs\n"
     "resolve across invocations. The script format, its wait conditions and\n"
     "the report are described in the README, section \"Browse scripts\"."),
    ("verify_proposal", "($self, proposal_json)",
     "Verify a proposal against this runtime's current state and registered tools.\n"
     "Returns JSON: {valid, issues, simulated_state}."),
    ("execute_proposal", "($self, proposal_json, tool_fn)",
     "Execute a proposal using this runtime's state, policies, and tools."),
    ("infer_stream", "($self, prompt, on_event, model=None, max_tokens=None, context=None, tools_json=None)",
     "Stream inference events to a Python callback.\n"
     "Callback receives JSON event strings: {type:\"text\"|\"tool_start\"|\"tool_delta\"|\"done\", ...}.\n"
     "Returns final result JSON with accumulated text + tool_calls."),
    ("ingest_skill",
     "($self, name, code, platform, persona, url_pattern, task_keywords, description, supersedes=None)",
     None),
    ("find_skill", "($self, persona, url, task, max_results=None)", None),
    ("report_outcome", "($self, skill_name, outcome)", None),
    ("persist_memory", "($self, path)", None),
    ("load_memory", "($self, path)", None),
    ("consolidate", "($self)", ...),
    ("infer", "($self, prompt, model=None, max_tokens=None)",
     "Generate text using a local Qwen3 model. Returns plain text."),
    ("infer_tracked", "($self, prompt, model=None, max_tokens=None)",
     "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata."),
    ("infer_with_context", "($self, prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context from the memgine. Returns plain text."),
    ("infer_with_context_tracked", "($self, prompt, model=None, max_tokens=None)",
     "Generate text grounded with memory context, with full tracking. Returns JSON."),
    ("distill_skills", "($self, events_json)", "Distill skills from execution trace events."),
    ("ingest_distilled_skills", "($self, skills_json)", "Ingest distilled skills into the memory graph."),
    ("list_skills", "($self, domain=None)", "List all skills in the memory graph."),
    ("domains_needing_evolution", "($self, threshold=None)", "Get domains needing skill evolution."),
    ("repair_skill", "($self, skill_name)",
     "Repair a degraded skill using local inference.\n"
     "Returns the repaired code, or None if repair fails or skill isn't broken."),
    ("evolve_skills", "($self, events_json, domain)",
     "Evolve skills for a domain based on failed trace events.\n"
     "Returns JSON array of newly generated DistilledSkill objects and ingests them."),
]
