// Identity, recent-context, environment and known-unknowns sections.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "context_sections.hpp"
#include "qel/base/text.hpp"

namespace qel::memgine {

namespace {

// Phrases are searched in lower-cased text, so entries in these tables must be lower case to match
// at all.
constexpr std::array<std::string_view, 7> kInterruption = {"hold on",         "pause this",     "one moment",
                                                           "quick interruption", "sorry, need to", "let me handle",
                                                           "stepping away"};
// A hit counts only while an interruption is open; elsewhere these phrases have no effect.
constexpr std::array<std::string_view, 7> kResumption = {"back to",      "resume",         "where were we",
                                                         "anyway,",      "returning to",   "back on track",
                                                         "incident resolved"};
constexpr std::array<std::string_view, 2> kExplorationStart = {"[scope:", "just exploratory"};
constexpr std::array<std::string_view, 4> kExplorationEnd = {"that's enough", "real commitments", "back to real",
                                                             "let's talk about real"};
constexpr std::array<std::string_view, 8> kUncertainty = {"need info", "don't know",        "not sure",
                                                          "tbd",       "unclear",           "need to find out",
                                                          "haven't determined", "still deciding"};
constexpr std::array<std::string_view, 6> kQuestionWords = {"what", "how", "when", "where", "who", "why"};

// Plain substring search without regard to word borders; the caller lower-cases the text first.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Conversation turns and summaries of the conversation layer, newest first.
std::vector<NodeEntry> conversation_newest_first(const Memgine& engine) {
  std::vector<NodeEntry> out;
  for (const auto& e : engine.layer_nodes(3)) {
    if (is_conversation(e.second->node_type)) out.push_back(e);
  }
  // The stable sort keeps nodes with the same created_at in the order layer_nodes gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const NodeEntry& a, const NodeEntry& b) { return a.second->created_at > b.second->created_at; });
  return out;
}

// Walks the list backwards instead of sorting again, so the input must already be newest first.
// Summaries are skipped. The pointers refer to the engine's nodes and are not owned here.
std::vector<const MemoryNode*> turns_oldest_first(const std::vector<NodeEntry>& newest_first) {
  std::vector<const MemoryNode*> out;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    if (it->second->node_type == NodeType::conversation_turn) out.push_back(it->second);
  }
  return out;
}

// Drops an interruption and everything until a resumption, then an
// exploration and everything until its end, then scoped turns.
std::vector<const MemoryNode*> on_topic(const std::vector<const MemoryNode*>& turns) {
  // First pass. The interrupting turn is dropped but the resuming one is kept: "plan A", "hold
  // on", "lunch?", "back to plan A" leaves the first and the last. Without a resumption,
  // everything after the interruption is dropped to the end.
  std::vector<const MemoryNode*> topic;
  bool interrupted = false;
  for (const MemoryNode* t : turns) {
    const std::string lower = text::to_lower(t->body);
    if (!interrupted) {
      if (contains_any(lower, kInterruption)) {
        interrupted = true;
      } else {
        topic.push_back(t);
      }
    } else if (contains_any(lower, kResumption)) {
      interrupted = false;
      topic.push_back(t);
    }
  }
  std::vector<const MemoryNode*> out;
  // The second pass sees only what the first one kept, so an exploration phrase spoken during an
  // interruption opens nothing. Unlike a resumption, the turn that ends an exploration is itself
  // dropped.
  bool inside = false;
  for (const MemoryNode* t : topic) {
    const std::string lower = text::to_lower(t->body);
    if (!inside) {
      if (contains_any(lower, kExplorationStart)) {
        inside = true;
      } else {
        out.push_back(t);
      }
    } else if (contains_any(lower, kExplorationEnd)) {
      inside = false;
    }
  }
  std::erase_if(out, [](const MemoryNode* t) {
    return text::to_upper(t->body).find("[SCOPE:") != std::string::npos;
  });
  return out;
}

}  // namespace

// Each identity node becomes a section of its own, with its own heading, in the order of the
// layer.
void add_identity_sections(const Memgine& engine, std::vector<std::string>& sections) {
  for (const auto& [index, node] : engine.layer_nodes(1)) {
    if (node->node_type == NodeType::identity) sections.push_back("## Identity\n" + node->body);
  }
}

// Turns and summaries share one allowance, a fraction of the budget. With budget 1000 and fraction
// 0.25 the limit is 250: turns costing 100, 120 and 60, newest first, give two turns (220), since
// the third would make 280. A summary of 30 then still fits, as reaching the limit exactly is
// allowed.
void add_recent_context_section(const Memgine& engine, std::size_t budget, std::vector<std::string>& sections) {
  const auto conversation = conversation_newest_first(engine);
  const auto limit = static_cast<std::size_t>(static_cast<double>(budget) * engine.config().conversation_fraction);
  const auto turns = on_topic(turns_oldest_first(conversation));

  std::size_t used = 0;
  std::vector<std::string> recent;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    const std::size_t cost = (*it)->token_estimate();
    // Stops at the first turn that does not fit instead of trying older, smaller ones, so the kept
    // turns are an unbroken run up to the newest. If the newest alone exceeds the limit, none is
    // kept.
    if (used + cost > limit) break;
    used += cost;
    recent.push_back((*it)->body);
  }
  // Turns were picked newest first to favour the latest; the text reads oldest first.
  std::reverse(recent.begin(), recent.end());

  std::vector<const MemoryNode*> summaries;
  for (const auto& [index, node] : conversation) {
    if (node->node_type == NodeType::conversation_summary) summaries.push_back(node);
  }
  // Summaries are taken from the oldest on, with what the turns left over. When that runs short,
  // the newer summaries are the ones left out.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const MemoryNode* a, const MemoryNode* b) { return a->created_at < b->created_at; });
  std::vector<std::string> earlier;
  for (const MemoryNode* s : summaries) {
    const std::size_t cost = s->token_estimate();
    if (used + cost > limit) break;
    used += cost;
    earlier.push_back(s->body);
  }

  std::vector<std::string> parts;
  // Summaries are chosen after the turns but printed before them, so the section reads in time
  // order. Headings and separators are not charged to the limit.
  if (!earlier.empty()) parts.push_back("### Earlier (summarized)\n" + join(earlier, "\n"));
  if (!recent.empty()) parts.push_back("### Recent\n" + join(recent, "\n"));
  if (!parts.empty()) sections.push_back("## Recent Context\n" + join(parts, "\n\n"));
}

void add_environment_section(const Memgine& engine, Timestamp now, std::vector<std::string>& sections) {
  std::vector<const MemoryNode*> live;
  for (const auto& [index, node] : engine.layer_nodes(4)) {
    // A node without expires_at never lapses; one that expires exactly at now is already gone.
    if (node->node_type == NodeType::environment && (!node->expires_at || *node->expires_at > now)) {
      live.push_back(node);
    }
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const MemoryNode* a, const MemoryNode* b) { return a->created_at > b->created_at; });
  // Cutting after the sort keeps the newest items. A maximum of 0 empties the list, and then no
  // section is written.
  if (live.size() > engine.config().max_environment_items) live.resize(engine.config().max_environment_items);
  if (live.empty()) return;
  std::vector<std::string> lines;
  for (const MemoryNode* n : live) lines.push_back("- " + n->subject + ": " + n->body);
  sections.push_back("## Environment\n" + join(lines, "\n"));
}

void add_known_unknowns_section(const Memgine& engine, std::vector<std::string>& sections) {
  // Looks at every turn of the conversation: neither the topic filter nor the token limit of the
  // recent context applies here.
  const auto turns = turns_oldest_first(conversation_newest_first(engine));
  std::vector<std::string> open;
  std::unordered_set<std::string> seen;
  for (const MemoryNode* t : turns) {
    const std::string role = text::to_lower(t->subject);
    // A turn carries its speaker's role in subject. Any role other than these two may raise an
    // open question.
    if (role == "assistant" || role == "system") continue;
    const std::string b = text::to_lower(t->body);
    const bool uncertain = contains_any(b, kUncertainty);
    // A question mark alone is not enough: "What port?" counts, "Use port 80?" does not. An
    // uncertainty phrase needs no question mark.
    const bool question = b.find('?') != std::string::npos && contains_any(b, kQuestionWords);
    if (!uncertain && !question) continue;
    std::string trimmed(text::trim(t->body));
    // Repeats are recognised by the exact trimmed text, case included, and the first one keeps its
    // place. The insert copies the string, so it can still be moved afterwards.
    if (seen.insert(trimmed).second) open.push_back(std::move(trimmed));
  }
  if (open.empty()) return;
  std::vector<std::string> lines;
  for (const auto& q : open) lines.push_back("- " + q);
  sections.push_back("## Known Unknowns\n" + join(lines, "\n"));
}

}  // namespace qel::memgine
