#pragma once
// The self-descriptions of the seven built-in agent tools: name, description,
// JSON Schemas of parameters and result, cache lifetime, idempotency, and the
// category of their tool entry.
#include <vector>

#include "qel/engine/tool_registry.hpp"

namespace qel::engine {

// Fresh records, always in this order: read_file, list_dir, find_files,
// grep_files, calculate, write_file, edit_file.
std::vector<ToolEntry> agent_basics_tool_schemas();

}  // namespace qel::engine
