#pragma once
// Prompt classification: a fast, deterministic heuristic that sorts a prompt
// into Simple, Medium, Code or Complex from a word-count token estimate, three
// keyword lists and a code detector (fenced blocks parsed for declarations,
// else code markers). Every entry is matched as a plain substring.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/models/routing_types.hpp"

namespace qel::inference {

TaskComplexity classify_complexity(std::string_view prompt);
// One capability: code for Code, reasoning for Complex, generate otherwise.
std::vector<ModelCapability> required_capabilities(TaskComplexity c);

// Pieces, exposed for tests and the router.
// Full Unicode lower-casing, with an ASCII fast path.
std::string lower_prompt(std::string_view prompt);
// Words (maximal runs of non-White_Space characters) × 1.3, truncated.
uint64_t estimate_tokens(std::string_view prompt);
// The texts between closed ``` fences, opening lines skipped.
std::vector<std::string_view> fenced_blocks(std::string_view prompt);
// Whether the prompt holds code: a fenced block that parses with a symbol in
// Rust, Python, TypeScript, JavaScript or Go; without closed blocks, a code marker.
// Bounded whatever the prompt: only the first 8 KiB of a block are parsed, and
// all parses of one prompt stop after 200 ms together (a stopped parse finds
// no symbol).
bool detect_code(std::string_view prompt);
// Sets the time that all the parses of one prompt share (200 ms at the start)
// for the whole process, and returns the one before. A parse cut by it finds
// no symbol, so on a slow or loaded machine a large block may answer
// differently; tests that check what a text gives lift the limit (a value
// beyond a year is no limit), leaving the parser's step bound alone.
std::chrono::milliseconds set_prompt_parse_time(std::chrono::milliseconds limit);
// The lower-cased prompt asks for several actions (numbered items, phrases, bullets).
bool asks_for_several_actions(std::string_view lowered);

}  // namespace qel::inference
