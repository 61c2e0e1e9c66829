#pragma once
// The section builders of context assembly for the identity, conversation and
// environment layers. Each appends zero or more sections and changes nothing.
#include <string>
#include <vector>

#include "qel/memgine/engine.hpp"

namespace qel::memgine {

void add_identity_sections(const Memgine& engine, std::vector<std::string>& sections);
// `budget` is the whole context budget; the conversation gets its share.
void add_recent_context_section(const Memgine& engine, std::size_t budget, std::vector<std::string>& sections);
void add_environment_section(const Memgine& engine, Timestamp now, std::vector<std::string>& sections);
void add_known_unknowns_section(const Memgine& engine, std::vector<std::string>& sections);

}  // namespace qel::memgine
