"""A first run of qel: an agent proposal with a Python tool, state, a policy and memory."""
import json
import os
import tempfile

import qel_runtime

rt = qel_runtime.QelRuntime()
print("qel", qel_runtime.__version__)

# Long-lived memory: facts the agent's model context is built from.
rt.add_fact("user", "Alice lives in Lyon and prefers metric units", "pattern")
rt.add_fact("travel", "Never book travel without the user's approval", "constraint")

# Tools the proposal may call, and a policy the engine enforces on every action.
rt.register_tool("weather")
rt.register_tool("book_train")
rt.register_policy("approval", "deny_tool", target="book_train")


def tool(name, params_json):
    """The agent's abilities: called with the tool's name and its parameters as JSON text."""
    params = json.loads(params_json)
    if name == "weather":
        return json.dumps({"city": params["city"], "forecast": "sunny", "high_c": 24})
    raise ValueError(f"no such tool: {name}")


proposal = {
    "id": "plan-1",
    "source": "quickstart",
    "actions": [
        {"id": "forecast", "type": "tool_call", "tool": "weather", "parameters": {"city": "Lyon"}},
        {"id": "remember", "type": "state_write", "parameters": {"key": "last_city", "value": "Lyon"}},
        {"id": "book", "type": "tool_call", "tool": "book_train", "parameters": {"to": "Paris"},
         "failure_behavior": "skip"},
    ],
}

print("\nverification:", rt.verify_proposal(json.dumps(proposal)))
result = json.loads(rt.execute_proposal(json.dumps(proposal), tool))
print("\nwhat happened:")
for r in result["results"]:
    detail = r.get("output", r.get("error"))
    print(f"  {r['action_id']:<9} {r['status']:<10} {json.dumps(detail)}")
print("cost:", json.dumps(result["cost"]))
print("state:", rt.state_snapshot(), f"({rt.event_count()} events logged)")

print("\ncontext for 'plan a trip for Alice':")
print(rt.build_context("plan a trip for Alice"))

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "memory.json")
    rt.persist_memory(path)
    again = qel_runtime.QelRuntime()
    print(f"\nmemory file: {again.load_memory(path)} records reloaded, {again.fact_count()} facts")
