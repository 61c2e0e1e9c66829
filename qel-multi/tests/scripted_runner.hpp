#pragma once
// A scripted AgentRunner for the pattern tests: each call is recorded (AgentSpec,
// task, what the agent's runtime held) and answered by a handler.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/multi/agent_runner.hpp"

namespace qel::multi::testing {

struct Call {
  AgentSpec spec;
  std::string task;
  std::vector<std::string> state_keys;  // the keys the agent's runtime saw when called
  std::vector<std::string> tools;       // the tools registered on its runtime
};

using Handler = std::function<rt::awaitable<AgentResult>(const AgentSpec&, const std::string&, engine::Runtime&)>;

class ScriptedRunner final : public AgentRunner {
 public:
  explicit ScriptedRunner(Handler handler) : handler_(std::move(handler)) {}

  rt::awaitable<AgentResult> run(const AgentSpec& spec, const std::string& task, engine::Runtime& runtime,
                                 TaskContext&) override {
    Call call{spec, task, runtime.state->keys(), {}};
    {
      auto tools = co_await runtime.tools->read();
      for (const auto& [name, schema] : *tools) call.tools.push_back(name);
      std::sort(call.tools.begin(), call.tools.end());
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    co_return co_await handler_(spec, task, runtime);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls made for the agent of this name, in the order made.
  std::vector<Call> calls_of(const std::string& name) const {
    std::vector<Call> out;
    for (Call& c : calls()) {
      if (c.spec.name == name) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

inline AgentSpec spec(std::string name, std::string prompt = "p", std::vector<std::string> tools = {}) {
  AgentSpec s;
  s.name = std::move(name);
  s.system_prompt = std::move(prompt);
  s.tools = std::move(tools);
  s.max_turns = 3;
  return s;
}

inline AgentOutput answer(std::string name, std::string text) {
  AgentOutput o;
  o.name = std::move(name);
  o.answer = std::move(text);
  o.turns = 1;
  return o;
}

inline AgentResult fail(const AgentSpec& s, std::string why = "boom") {
  return std::unexpected(MultiError::agent_failed(s.name, std::move(why)));
}

// Answers "answer of <name>" under the agent's name.
inline Handler echo() {
  return [](const AgentSpec& s, const std::string&, engine::Runtime&) -> rt::awaitable<AgentResult> {
    co_return answer(s.name, "answer of " + s.name);
  };
}

template <class T>
T run(rt::awaitable<T> work) {
  auto out = rt::testing::block_on_within(std::move(work));
  if (!out) throw std::runtime_error(out.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace qel::multi::testing
