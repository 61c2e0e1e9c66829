#include "qel/memgine/engine.hpp"

#include <algorithm>

#include "node_text.hpp"
#include "term_rules.hpp"

namespace qel::memgine {

Memgine::Memgine() : clock_(time::system_clock()), text_cache_(std::make_unique<TextCache>()) {}

Memgine::Memgine(Memgine&&) noexcept = default;
Memgine& Memgine::operator=(Memgine&&) noexcept = default;
Memgine::~Memgine() = default;

std::expected<Memgine, Error> Memgine::create(std::optional<MemgineConfig> config) {
  MemgineConfig c = config.value_or(MemgineConfig{});
  if (auto ok = c.validate(); !ok) {
    // The check's text in quotes, escaped as a debug form would be.
    std::string quoted = "\"";
    for (char ch : ok.error()) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    quoted += '"';
    return std::unexpected(Error{ErrorCode::invalid_config, "invalid memgine config: " + quoted});
  }
  Memgine m;
  m.config_ = c;
  return m;
}

Memgine Memgine::with_inference(std::shared_ptr<MemoryInference> inference) && {
  inference_ = std::move(inference);
  return std::move(*this);
}

void Memgine::set_clock(std::shared_ptr<const time::Clock> clock) {
  clock_ = clock ? std::move(clock) : time::system_clock();
}

Timestamp Memgine::now() const { return clock_->now(); }

void Memgine::clear() {
  graph.graph.clear();
  for (auto& l : graph.layers) l.clear();
  graph.last_conversation.reset();
  graph.id_index.clear();
  graph.subject_index.clear();
  invalidated_ids.clear();
  fact_id_counts.clear();
  domain_stats.clear();
  embeddings.clear();
  embed_queue.clear();
  // Node indices restart at 0: indices kept from before the clear would name
  // the new nodes that reuse them.
  surfaced_nodes.clear();
  pending_summaries.clear();
  text_cache_->entries.clear();
}

std::size_t Memgine::fact_count() const {
  std::size_t n = 0;
  for (NodeIndex i : graph.layers[kFactsLayer]) {
    const MemoryNode* node = graph.node(i);
    if (node && node->node_type == NodeType::fact) ++n;
  }
  return n;
}

void Memgine::set_content_type(NodeIndex index, ContentType content_type) {
  if (MemoryNode* node = graph.node(index)) node->content_type = content_type;
}

void Memgine::queue_for_embedding(NodeIndex index) {
  if (inference_) embed_queue.push_back(index);
}

double Memgine::embedding_coverage() const {
  const std::size_t facts = fact_count();
  return static_cast<double>(embeddings.size()) / static_cast<double>(facts == 0 ? 1 : facts);
}

std::optional<PendingSummary> Memgine::take_pending_summary(const std::vector<NodeIndex>& nodes) {
  const std::unordered_set<NodeIndex> wanted(nodes.begin(), nodes.end());
  for (auto it = pending_summaries.begin(); it != pending_summaries.end(); ++it) {
    const std::size_t n = it->node_ids.size();
    if (n == 0) continue;
    const auto covered = static_cast<std::size_t>(
        std::count_if(it->node_ids.begin(), it->node_ids.end(), [&](NodeIndex i) { return wanted.contains(i); }));
    if (covered >= 1 && covered >= n / 2) {
      PendingSummary out = std::move(*it);
      pending_summaries.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

NodeText derive_node_text(const MemoryNode& node) {
  NodeText t;
  std::string joined;
  joined.reserve(node.subject.size() + 1 + node.body.size());
  joined += node.subject;
  joined += ' ';
  joined += node.body;
  t.lower = text::to_lower(joined);
  t.terms = detail::sorted_terms(t.lower, node.content_type);
  t.terms_non_ascii = std::any_of(t.terms.begin(), t.terms.end(), [](const auto& w) { return !detail::is_ascii(w); });
  detail::for_each_piece(t.lower, detail::is_overlap_separator,
                         [&](std::string_view w) { t.words.emplace_back(w); });
  detail::sort_unique(t.words);
  t.words_non_ascii = std::any_of(t.words.begin(), t.words.end(), [](const auto& w) { return !detail::is_ascii(w); });
  return t;
}

const NodeText& Memgine::node_text(NodeIndex index, const MemoryNode& node) const {
  auto& entries = text_cache_->entries;
  if (entries.size() <= index) entries.resize(graph.graph.node_bound());
  auto& e = entries[index];
  if (!e.filled || e.content_type != node.content_type || e.subject != node.subject || e.body != node.body) {
    e.text = derive_node_text(node);
    e.subject = node.subject;
    e.body = node.body;
    e.content_type = node.content_type;
    e.filled = true;
  }
  return e.text;
}

}  // namespace qel::memgine
