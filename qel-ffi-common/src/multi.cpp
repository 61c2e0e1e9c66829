// The multi-agent patterns as text in, text out (multi.hpp).
#include "qel/ffi_common/multi.hpp"

#include <fmt/format.h>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/multi/map_reduce.hpp"
#include "qel/multi/pipeline.hpp"
#include "qel/multi/supervisor.hpp"
#include "qel/multi/swarm.hpp"
#include "qel/multi/vote.hpp"

namespace qel::ffi_common {

namespace {

template <class T>
std::expected<T, std::string> read(std::expected<T, json::Error> r, std::string_view what) {
  if (!r) return std::unexpected(fmt::format("invalid {} JSON: {}", what, r.error().to_string()));
  return std::move(*r);
}

std::expected<std::optional<multi::AgentSpec>, std::string> read_synthesizer(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<multi::AgentSpec>{};
  auto spec = read(multi::parse_agent_spec(*text), "synthesizer");
  if (!spec) return std::unexpected(std::move(spec).error());
  return std::optional<multi::AgentSpec>(std::move(*spec));
}

}  // namespace

rt::awaitable<MultiAnswer> multi_run_swarm(std::string mode, std::string agents_json, std::string task,
                                           std::optional<std::string> synthesizer_json, multi::SharedRunner runner) {
  auto agents = read(multi::parse_agent_specs(agents_json), "agents");
  if (!agents) co_return std::unexpected(std::move(agents).error());
  // The mode is read as a JSON string, so it matches exactly.
  auto parsed_mode = json::from_str<multi::SwarmMode>("\"" + mode + "\"");
  if (!parsed_mode) co_return std::unexpected(fmt::format("invalid mode '{}': {}", mode, parsed_mode.error().to_string()));
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return std::unexpected(std::move(synthesizer).error());
  multi::AgentEnv env = multi::AgentEnv::create();
  multi::Swarm swarm{std::move(*agents), std::move(*synthesizer), *parsed_mode};
  auto result = co_await swarm.run(task, runner, env);
  if (!result) co_return std::unexpected(fmt::format("swarm error: {}", result.error().display()));
  co_return json::to_string(*result);
}

rt::awaitable<MultiAnswer> multi_run_pipeline(std::string stages_json, std::string task, multi::SharedRunner runner) {
  auto stages = read(multi::parse_agent_specs(stages_json), "stages");
  if (!stages) co_return std::unexpected(std::move(stages).error());
  multi::AgentEnv env = multi::AgentEnv::create();
  multi::Pipeline pipeline{std::move(*stages)};
  auto result = co_await pipeline.run(task, runner, env);
  if (!result) co_return std::unexpected(fmt::format("pipeline error: {}", result.error().display()));
  co_return json::to_string(*result);
}

rt::awaitable<MultiAnswer> multi_run_supervisor(std::string workers_json, std::string supervisor_json,
                                                std::string task, uint32_t max_rounds, multi::SharedRunner runner) {
  auto workers = read(multi::parse_agent_specs(workers_json), "workers");
  if (!workers) co_return std::unexpected(std::move(workers).error());
  auto supervisor = read(multi::parse_agent_spec(supervisor_json), "supervisor");
  if (!supervisor) co_return std::unexpected(std::move(supervisor).error());
  multi::AgentEnv env = multi::AgentEnv::create();
  multi::Supervisor pattern{std::move(*workers), std::move(*supervisor), max_rounds};
  auto result = co_await pattern.run(task, runner, env);
  if (!result) co_return std::unexpected(fmt::format("supervisor error: {}", result.error().display()));
  co_return json::to_string(*result);
}

rt::awaitable<MultiAnswer> multi_run_map_reduce(std::string mapper_json, std::string reducer_json, std::string task,
                                                std::string items_json, multi::SharedRunner runner) {
  auto mapper = read(multi::parse_agent_spec(mapper_json), "mapper");
  if (!mapper) co_return std::unexpected(std::move(mapper).error());
  auto reducer = read(multi::parse_agent_spec(reducer_json), "reducer");
  if (!reducer) co_return std::unexpected(std::move(reducer).error());
  auto items = read(json::from_str<std::vector<std::string>>(items_json), "items");
  if (!items) co_return std::unexpected(std::move(items).error());
  multi::AgentEnv env = multi::AgentEnv::create();
  multi::MapReduce pattern{std::move(*mapper), std::move(*reducer), 5};
  auto result = co_await pattern.run(task, *items, runner, env);
  if (!result) co_return std::unexpected(fmt::format("map_reduce error: {}", result.error().display()));
  co_return json::to_string(*result);
}

rt::awaitable<MultiAnswer> multi_run_vote(std::string agents_json, std::string task,
                                          std::optional<std::string> synthesizer_json, multi::SharedRunner runner) {
  auto agents = read(multi::parse_agent_specs(agents_json), "agents");
  if (!agents) co_return std::unexpected(std::move(agents).error());
  auto synthesizer = read_synthesizer(synthesizer_json);
  if (!synthesizer) co_return std::unexpected(std::move(synthesizer).error());
  multi::AgentEnv env = multi::AgentEnv::create();
  multi::Vote vote{std::move(*agents), std::move(*synthesizer)};
  auto result = co_await vote.run(task, runner, env);
  if (!result) co_return std::unexpected(fmt::format("vote error: {}", result.error().display()));
  co_return json::to_string(*result);
}

}  // namespace qel::ffi_common
