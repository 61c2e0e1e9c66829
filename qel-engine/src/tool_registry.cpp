#include "qel/engine/tool_registry.hpp"

#include <utility>

namespace qel::engine {

ToolSchema ToolSchema::bare(std::string name) {
  ToolSchema s;
  s.name = std::move(name);
  return s;
}

void ToolRegistry::register_entry(ToolEntry entry) {
  std::string name = entry.schema.name;
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

const ToolEntry* ToolRegistry::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qel::engine
