#pragma once
// The multi-agent patterns as text in, text out: each runner reads the JSON
// arguments (in signature order, reporting the first that fails), builds one
// agent environment for the call, runs the pattern and answers the result's
// compact JSON, or the error text the binding raises as RuntimeError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qel/multi/agent_runner.hpp"

namespace qel::ffi_common {

using MultiAnswer = std::expected<std::string, std::string>;

rt::awaitable<MultiAnswer> multi_run_swarm(std::string mode, std::string agents_json, std::string task,
                                           std::optional<std::string> synthesizer_json, multi::SharedRunner runner);
rt::awaitable<MultiAnswer> multi_run_pipeline(std::string stages_json, std::string task, multi::SharedRunner runner);
rt::awaitable<MultiAnswer> multi_run_supervisor(std::string workers_json, std::string supervisor_json,
                                                std::string task, uint32_t max_rounds, multi::SharedRunner runner);
rt::awaitable<MultiAnswer> multi_run_map_reduce(std::string mapper_json, std::string reducer_json, std::string task,
                                                std::string items_json, multi::SharedRunner runner);
rt::awaitable<MultiAnswer> multi_run_vote(std::string agents_json, std::string task,
                                          std::optional<std::string> synthesizer_json, multi::SharedRunner runner);

}  // namespace qel::ffi_common
