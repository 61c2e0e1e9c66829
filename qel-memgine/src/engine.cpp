#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"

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
  embeddings_dropped = 0;
  embed_queue.clear();
  listed_facts_ = 0;
  unlisted_.clear();
  // Node indices restart at 0: indices kept from before the clear would name
  // the new nodes that reuse them.
  surfaced_nodes.clear();
  pending_summaries.clear();
  text_cache_->entries.clear();
  text_cache_->dictionary.clear();
}

bool Memgine::counts_as_fact(NodeIndex index, const MemoryNode& node) const {
  return node.node_type == NodeType::fact && layer_list_of(node.layer) == kFactsLayer && !unlisted_.contains(index);
}

void Memgine::set_content_type(NodeIndex index, ContentType content_type) {
  MemoryNode* node = graph.node(index);
  if (node == nullptr || node->content_type == content_type) return;
  node->content_type = content_type;
  node_text(index, *node);  // the terms depend on the content type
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

namespace {

constexpr TermId kNoStem = UINT32_MAX;

IdSet intern_all(std::vector<std::string> texts, TermDictionary& dictionary) {
  IdSet out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(dictionary.intern(t));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

IdSet stems_of(const IdSet& ids, TermDictionary& dictionary) {
  IdSet out;
  out.reserve(ids.size());
  for (TermId id : ids) out.push_back(dictionary.stem_of(id));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

TermId TermDictionary::intern(std::string_view text) {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Room first: once the map holds the text, nothing may fail before the
  // lists name it too, or a failed search would leave an id without a text.
  if (texts_.size() == texts_.capacity()) texts_.reserve(texts_.size() * 2 + 16);
  if (stems_.size() == stems_.capacity()) stems_.reserve(stems_.size() * 2 + 16);
  const auto id = static_cast<TermId>(texts_.size());
  const auto [it, inserted] = ids_.emplace(std::string(text), id);
  texts_.push_back(it->first);
  stems_.push_back(kNoStem);
  return id;
}

std::optional<TermId> TermDictionary::find(std::string_view text) const {
  const auto it = ids_.find(text);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

TermId TermDictionary::stem_of(TermId id) {
  if (stems_[id] == kNoStem) {
    const TermId stem = intern(stem_word(texts_[id]));
    stems_[id] = stem;
  }
  return stems_[id];
}

void TermDictionary::clear() {
  substring_answers_.clear();
  ids_.clear();
  texts_.clear();
  stems_.clear();
}

NodeText derive_node_text(const MemoryNode& node, TermDictionary& dictionary) {
  NodeText t;
  std::string joined;
  joined.reserve(node.subject.size() + 1 + node.body.size());
  joined += node.subject;
  joined += ' ';
  joined += node.body;
  t.lower = text::to_lower(joined);
  t.grams = ByteGrams(t.lower);
  t.terms = intern_all(detail::sorted_terms(t.lower, node.content_type), dictionary);
  t.term_stems = stems_of(t.terms, dictionary);
  std::vector<std::string> words;
  detail::for_each_piece(t.lower, detail::is_overlap_separator, [&](std::string_view w) { words.emplace_back(w); });
  t.words = intern_all(std::move(words), dictionary);
  t.word_stems = stems_of(t.words, dictionary);
  return t;
}

const NodeText& Memgine::node_text(NodeIndex index, const MemoryNode& node) const {
  auto& entries = text_cache_->entries;
  if (entries.size() <= index) entries.resize(graph.graph.node_bound());
  auto& e = entries[index];
  if (text_cache_->depth > 0 && e.filled && e.checked_pass == text_cache_->pass) return e.text;
  if (!e.filled || e.content_type != node.content_type || e.subject != node.subject || e.body != node.body) {
    e.text = derive_node_text(node, text_cache_->dictionary);
    e.subject = node.subject;
    e.body = node.body;
    e.content_type = node.content_type;
    e.filled = true;
  }
  e.checked_pass = text_cache_->pass;
  return e.text;
}

}  // namespace qel::memgine
