// The swarm: agents on one task in parallel, in sequence or as a debate.
#include "qel/multi/swarm.hpp"

#include <chrono>
#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"

namespace qel::multi {

namespace {

constexpr std::size_t kFindingsCut = 300;
constexpr std::size_t kSynthesizerCut = 500;

void store_answer(const AgentEnv& env, const AgentOutput& out) {
  env.state->set(fmt::format("agent.{}.answer", out.name), json::Value(out.answer),
                 fmt::format("swarm.{}", out.name));
}

// One agent call with everything it needs owned by the coroutine, so that it
// can run as a task of its own.
rt::awaitable<AgentResult> owned_call(std::shared_ptr<std::atomic<bool>> stopped, SharedRunner runner,
                                      AgentSpec spec, std::string task, std::shared_ptr<engine::Runtime> runtime,
                                      std::shared_ptr<TaskContext> context) {
  if (stopped->load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return co_await runner->run(spec, task, *runtime, *context);
}

rt::awaitable<std::vector<AgentOutput>> run_parallel(const std::vector<AgentSpec>& agents, const std::string& task,
                                                     const SharedRunner& runner, const AgentEnv& env) {
  auto context = std::make_shared<TaskContext>();
  std::vector<rt::JoinHandle<AgentResult>> handles;
  handles.reserve(agents.size());
  AbortOnExit<AgentResult> abort_left(handles);
  for (const AgentSpec& spec : agents) {
    std::shared_ptr<engine::Runtime> runtime = co_await agent_runtime(env, spec);
    handles.push_back(rt::spawn(owned_call(abort_left.stopped(), runner, spec, task, std::move(runtime), context)));
  }
  // Joined in agent order; the state is written only once all have ended.
  std::vector<AgentResult> results;
  results.reserve(handles.size());
  std::vector<std::optional<rt::Error>> join_errors(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    auto joined = co_await handles[i].join();
    if (joined) {
      results.push_back(std::move(*joined));
    } else {
      join_errors[i] = joined.error();
      results.push_back(std::unexpected(MultiError{}));
    }
  }
  std::vector<AgentOutput> outputs;
  outputs.reserve(agents.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (join_errors[i]) {
      outputs.push_back(failed_output(agents[i].name, fmt::format("join error: {}", join_errors[i]->message)));
    } else if (results[i]) {
      store_answer(env, *results[i]);
      outputs.push_back(std::move(*results[i]));
    } else {
      outputs.push_back(failed_output(agents[i].name, results[i].error().display()));
    }
  }
  co_return outputs;
}

rt::awaitable<std::vector<AgentOutput>> run_sequential(const std::vector<AgentSpec>& agents,
                                                       const std::string& task, const SharedRunner& runner,
                                                       const AgentEnv& env) {
  TaskContext context;
  std::vector<AgentOutput> outputs;
  outputs.reserve(agents.size());
  for (const AgentSpec& spec : agents) {
    std::string agent_task =
        outputs.empty() ? task
                        : fmt::format("{}\n\nPrior agents' findings:\n{}", task, join_lines(format_agent_answers(outputs)));
    std::shared_ptr<engine::Runtime> runtime = co_await agent_runtime(env, spec);
    auto started = std::chrono::steady_clock::now();
    AgentResult result = co_await runner->run(spec, agent_task, *runtime, context);
    if (result) {
      store_answer(env, *result);
      outputs.push_back(std::move(*result));
    } else {
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
      outputs.push_back(failed_output(spec.name, result.error().display(), took.count()));
    }
  }
  co_return outputs;
}

}  // namespace

std::string join_lines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

std::vector<std::string> format_agent_answers(const std::vector<AgentOutput>& outputs) {
  std::vector<std::string> lines;
  for (const AgentOutput& o : outputs) {
    if (is_successful(o)) lines.push_back(fmt::format("- {}: {}", o.name, cut_answer(o.answer, kFindingsCut)));
  }
  return lines;
}

std::vector<std::string> format_other_answers(const std::vector<AgentOutput>& outputs, const AgentSpec& self) {
  std::vector<std::string> lines;
  for (const AgentOutput& o : outputs) {
    if (is_successful(o) && o.name != self.name) {
      lines.push_back(fmt::format("- {}: {}", o.name, cut_answer(o.answer, kFindingsCut)));
    }
  }
  return lines;
}

rt::awaitable<AgentResult> call_agent(const SharedRunner& runner, const AgentSpec& spec, const std::string& task,
                                      const AgentEnv& env, bool register_tools) {
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  std::shared_ptr<engine::Runtime> runtime;
  if (register_tools) {
    runtime = co_await agent_runtime(env, spec);
  } else {
    runtime = env.runtime();
  }
  TaskContext context;
  co_return co_await runner->run(spec, task, *runtime, context);
}

rt::awaitable<std::expected<SwarmResult, MultiError>> Swarm::run(const std::string& task,
                                                                const SharedRunner& runner,
                                                                const AgentEnv& env) const {
  log::SpanRef span = log::new_span(log::Level::info, "qel_multi::patterns::swarm", "multi.swarm");
  { log::Span entered(span); }
  SwarmResult result;
  result.task = task;
  switch (mode) {
    case SwarmMode::parallel:
      result.outputs = co_await run_parallel(agents, task, runner, env);
      break;
    case SwarmMode::sequential:
      result.outputs = co_await run_sequential(agents, task, runner, env);
      break;
    case SwarmMode::debate: {
      Swarm first{agents, std::nullopt, SwarmMode::parallel};
      auto round1 = co_await first.run(task, runner, env);
      if (!round1) co_return std::unexpected(std::move(round1).error());
      Swarm critics{{}, std::nullopt, SwarmMode::parallel};
      for (const AgentSpec& a : agents) {
        AgentSpec critic = a;
        critic.name = fmt::format("{}_critique", a.name);
        critic.system_prompt = fmt::format(
            "{}\n\nOriginal task: {}\n\nOther agents' answers:\n{}\n\nCritique these answers and provide your "
            "improved response.",
            a.system_prompt, task, join_lines(format_other_answers(round1->outputs, a)));
        critics.agents.push_back(std::move(critic));
      }
      auto round2 = co_await critics.run(task, runner, env);
      if (!round2) co_return std::unexpected(std::move(round2).error());
      result.outputs = std::move(round1->outputs);
      for (AgentOutput& o : round2->outputs) result.outputs.push_back(std::move(o));
      break;
    }
  }
  result.final_summary = co_await synthesize(task, result.outputs, runner, env);
  co_return result;
}

rt::awaitable<std::string> Swarm::synthesize(const std::string& task, const std::vector<AgentOutput>& outputs,
                                             const SharedRunner& runner, const AgentEnv& env) const {
  std::vector<const AgentOutput*> good;
  for (const AgentOutput& o : outputs) {
    if (is_successful(o)) good.push_back(&o);
  }
  if (good.empty()) co_return "[no agent produced an answer]";
  if (good.size() == 1) co_return good.front()->answer;
  if (synthesizer) {
    std::vector<std::string> lines;
    for (const AgentOutput* o : good) {
      lines.push_back(fmt::format("- {}: {}", o->name, cut_answer(o->answer, kSynthesizerCut)));
    }
    std::string prompt = fmt::format(
        "Original task: {}\n\nAgent outputs:\n{}\n\nSynthesize these into a single coherent answer.", task,
        join_lines(lines));
    AgentResult merged = co_await call_agent(runner, *synthesizer, prompt, env, false);
    if (merged) co_return merged->answer;
  }
  std::vector<std::string> sections;
  for (const AgentOutput* o : good) sections.push_back(fmt::format("## {}\n{}", o->name, o->answer));
  co_return join_lines(sections, "\n\n");
}

}  // namespace qel::multi
