#include "qel/memgine/engine.hpp"
#include "qel/memgine/terms.hpp"

#include <algorithm>
#include <array>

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
  groups_.clear();
  // Node indices restart at 0: indices kept from before the clear would name
  // the new nodes that reuse them.
  surfaced_nodes.clear();
  pending_summaries.clear();
  text_cache_->clear();
}

Memgine::Saved Memgine::save() const {
  return Saved{graph,         embed_queue,  pending_summaries, invalidated_ids, fact_id_counts, domain_stats,
               embeddings,    surfaced_nodes, embeddings_dropped, listed_facts_, unlisted_,     groups_};
}

void Memgine::restore(Saved&& saved) noexcept {
  graph = std::move(saved.graph);
  embed_queue = std::move(saved.embed_queue);
  pending_summaries = std::move(saved.pending_summaries);
  invalidated_ids = std::move(saved.invalidated_ids);
  fact_id_counts = std::move(saved.fact_id_counts);
  domain_stats = std::move(saved.domain_stats);
  embeddings = std::move(saved.embeddings);
  surfaced_nodes = std::move(saved.surfaced_nodes);
  embeddings_dropped = saved.embeddings_dropped;
  listed_facts_ = saved.listed_facts;
  unlisted_ = std::move(saved.unlisted);
  groups_ = std::move(saved.groups);
  // The search cache followed the change that failed: the next search looks
  // at every node again, and nothing past the nodes put back counts.
  TextCache& cache = *text_cache_;
  for (std::size_t i = graph.graph.node_bound(); i < cache.live.size(); ++i) cache.live[i] = 0;
  for (std::size_t i = graph.graph.node_bound(); i < cache.traits.size(); ++i) cache.traits[i] = 0;
  cache.refresh_all = true;
}

Memgine Memgine::emptied() const {
  Memgine m;
  m.config_ = config_;
  m.inference_ = inference_;
  m.clock_ = clock_;
  m.graph.labels = graph.labels;
  return m;
}

bool Memgine::counts_as_fact(NodeIndex index, const MemoryNode& node) const {
  return node.node_type == NodeType::fact && layer_list_of(node.layer) == kFactsLayer && !unlisted_.contains(index);
}

void Memgine::set_content_type(NodeIndex index, ContentType content_type) {
  {
    auto node = graph.node(index);
    if (node == nullptr || node->content_type == content_type) return;
    node->content_type = content_type;
  }  // the edit ends (and is noted) before the texts are refreshed
  refresh_texts();  // the terms depend on the content type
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
  if (bits_.size() == bits_.capacity()) bits_.reserve(bits_.size() * 2 + 16);
  const auto id = static_cast<TermId>(texts_.size());
  file_pairs(id, text);
  const auto [it, inserted] = ids_.emplace(std::string(text), id);
  texts_.push_back(it->first);
  stems_.push_back(kNoStem);
  bits_.push_back(byte_bits(text));
  return id;
}

std::uint64_t TermDictionary::byte_bits(std::string_view s) {
  static constexpr auto kBit = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      if (b >= 'a' && b <= 'z') {
        t[b] = static_cast<std::uint8_t>(b - 'a');
      } else if (b >= '0' && b <= '9') {
        t[b] = static_cast<std::uint8_t>(26 + b - '0');
      } else if (b >= 'A' && b <= 'Z') {
        t[b] = static_cast<std::uint8_t>(36 + b - 'A');
      } else {
        t[b] = b >= 0x80 ? 62 : 63;
      }
    }
    return t;
  }();
  std::uint64_t bits = 0;
  for (char c : s) bits |= std::uint64_t{1} << kBit[static_cast<unsigned char>(c)];
  return bits;
}

void TermDictionary::file_pairs(TermId id, std::string_view text) {
  if (text.size() < 2) return;
  if (pair_ids_.empty()) pair_ids_.resize(kPairBuckets);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    auto& ids = pair_ids_[pair_bucket(text[i], text[i + 1])];
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
}

const std::vector<TermId>& TermDictionary::ids_containing(std::string_view needle) const {
  NeedleAnswers& n = needle_answers(needle);
  if (n.answers.size() < texts_.size()) n.answers.resize(texts_.size(), 0);
  const std::uint64_t need = byte_bits(needle);
  // Lists the id if its text holds the needle; false for a number no text
  // has yet (see pair_ids_).
  const auto look = [&](std::size_t id) {
    if (id >= texts_.size()) return false;
    std::uint8_t& a = n.answers[id];
    if (a == 0) a = (need & ~bits_[id]) == 0 && texts_[id].find(needle) != std::string_view::npos ? 2 : 1;
    if (a == 2) n.matches.push_back(static_cast<TermId>(id));
    return true;
  };
  // `scanned` moves past an id only once it is listed: a failed push leaves
  // it to the next call, and no id is listed twice.
  if (needle.size() < 2) {
    for (; n.scanned < texts_.size(); ++n.scanned) look(n.scanned);
    return n.matches;
  }
  if (pair_ids_.empty()) return n.matches;  // no text has two bytes yet
  if (n.bucket == kNoBucket) {
    // Every text that holds the needle holds each of its pairs: the
    // shortest list of them will do.
    for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
      const std::size_t b = pair_bucket(needle[i], needle[i + 1]);
      if (n.bucket == kNoBucket || pair_ids_[b].size() < pair_ids_[n.bucket].size()) n.bucket = b;
    }
  }
  const auto& ids = pair_ids_[n.bucket];
  for (; n.scanned < ids.size(); ++n.scanned) {
    if (!look(ids[n.scanned])) break;
  }
  return n.matches;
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
  bits_.clear();
  pair_ids_.clear();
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

std::size_t PostingIndex::postings_of(const NodeText& text) {
  const std::size_t of_terms = text.terms.size() + text.term_stems.size();
  return words_are_terms(text) ? of_terms : of_terms + text.words.size() + text.word_stems.size();
}

void PostingIndex::add(NodeIndex node, const NodeText& text, std::uint32_t version) {
  // Room for commit to count the holders of every id of the text.
  std::size_t ids = 0;
  for (const IdSet* set : {&text.terms, &text.term_stems, &text.words, &text.word_stems}) {
    if (!set->empty()) ids = std::max<std::size_t>(ids, set->back() + 1);
  }
  if (holders_.size() < ids) holders_.resize(std::max(ids, holders_.size() * 2), 0);
  const auto file = [&](Field field, const IdSet& ids) {
    auto& lists = lists_[field];
    for (TermId id : ids) {
      if (id >= lists.size()) lists.resize(std::max<std::size_t>(id + 1, lists.size() * 2));
      lists[id].push_back({node, version});
    }
  };
  file(kTerms, text.terms);
  file(kTermStems, text.term_stems);
  if (words_are_terms(text)) return;
  file(kWords, text.words);
  file(kWordStems, text.word_stems);
}

void PostingIndex::commit(NodeIndex node, std::uint32_t version, const NodeText& text,
                          const NodeText* previous) noexcept {
  versions_[node] = version;
  words_are_terms_[node] = words_are_terms(text) ? 1 : 0;
  current_ += postings_of(text);
  count_holders(text, 1);
  if (previous) {
    const std::size_t n = postings_of(*previous);
    current_ -= std::min(current_, n);
    stale_ += n;
    count_holders(*previous, -1);
  }
}

void PostingIndex::retire(NodeIndex node, const NodeText& text) noexcept {
  versions_[node] = 0;
  words_are_terms_[node] = 0;
  const std::size_t n = postings_of(text);
  current_ -= std::min(current_, n);
  stale_ += n;
  count_holders(text, -1);
}

void PostingIndex::count_holders(const NodeText& text, int by) noexcept {
  const auto count = [&](const IdSet& ids) {
    for (TermId id : ids) {
      std::uint32_t& h = holders_[id];
      if (by > 0) {
        held_ += h == 0 ? 1 : 0;
        ++h;
      } else {
        --h;
        held_ -= h == 0 ? 1 : 0;
      }
    }
  };
  count(text.terms);
  count(text.term_stems);
  if (words_are_terms(text)) return;
  count(text.words);
  count(text.word_stems);
}

void PostingIndex::restart() {
  for (auto& lists : lists_) lists.clear();
  std::fill(versions_.begin(), versions_.end(), 0);
  std::fill(words_are_terms_.begin(), words_are_terms_.end(), 0);
  last_version_ = 0;
  current_ = 0;
  stale_ = 0;
  holders_.clear();
  held_ = 0;
}

void PostingIndex::clear() {
  restart();
  versions_.clear();
  words_are_terms_.clear();
}

const NodeText& Memgine::node_text(NodeIndex index, const MemoryNode& node) const {
  TextCache& cache = *text_cache_;
  auto& entries = cache.entries;
  if (entries.size() <= index) entries.resize(graph.graph.node_bound());
  cache.index.make_room(graph.graph.node_bound());
  auto& e = entries[index];
  if (!e.filled || e.content_type != node.content_type || e.subject != node.subject || e.body != node.body) {
    // Everything that can fail comes before the entry and the index change.
    NodeText text = derive_node_text(node, cache.dictionary);
    std::string subject = node.subject;
    std::string body = node.body;
    const std::uint32_t version = cache.index.next_version();
    cache.index.add(index, text, version);
    cache.index.commit(index, version, text, e.filled ? &e.text : nullptr);
    cache.turnover += PostingIndex::postings_of(text) + (e.filled ? PostingIndex::postings_of(e.text) : 0);
    e.text = std::move(text);
    e.subject = std::move(subject);
    e.body = std::move(body);
    e.content_type = node.content_type;
    e.filled = true;
    if (cache.index.wants_rebuild()) cache.rebuild_index();
  }
  return e.text;
}

void Memgine::TextCache::retire(NodeIndex node) {
  Entry& e = entries[node];
  index.retire(node, e.text);
  turnover += PostingIndex::postings_of(e.text);
  e = Entry();
  if (index.wants_rebuild()) rebuild_index();
}

void Memgine::TextCache::rebuild_index() {
  index.restart();
  try {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].filled) continue;
      const std::uint32_t version = index.next_version();
      index.add(static_cast<NodeIndex>(i), entries[i].text, version);
      index.commit(static_cast<NodeIndex>(i), version, entries[i].text, nullptr);
      if (i < live.size() && live[i] != 0) live[i] = version;
    }
  } catch (...) {
    // Half an index would hide nodes from the searches: start empty, and
    // let the next refresh work every node's text out (and file it) again.
    index.restart();
    for (auto& e : entries) e.filled = false;
    std::fill(live.begin(), live.end(), 0);
    refresh_all = true;
    throw;
  }
}

namespace {

// Whether the lower-cased scope is "draft" or "hypothetical".
bool hidden_scope(const std::string& scope) {
  if (detail::is_ascii(scope)) {
    return text::eq_ignore_ascii_case(scope, "draft") || text::eq_ignore_ascii_case(scope, "hypothetical");
  }
  const std::string lower = text::to_lower(scope);
  return lower == "draft" || lower == "hypothetical";
}

}  // namespace

void Memgine::refresh_texts() const {
  TextCache& cache = *text_cache_;
  const Graph& g = graph.graph;
  const std::size_t bound = g.node_bound();
  if (cache.live.size() < bound) cache.live.resize(bound, 0);
  if (cache.traits.size() < bound) cache.traits.resize(bound, 0);
  if (cache.created.size() < bound) cache.created.resize(bound);
  const auto refresh = [&](NodeIndex i) {
    const MemoryNode* node = g.node(i);
    if (node == nullptr) {
      cache.live[i] = 0;
      cache.traits[i] = 0;
      if (i < cache.entries.size() && cache.entries[i].filled) cache.retire(i);
      return;
    }
    node_text(i, *node);
    std::uint8_t traits = 0;
    if (node->body.find("[RESTRICTED:") != std::string::npos) traits |= TextCache::kRestricted;
    if (hidden_scope(node->scope)) traits |= TextCache::kHiddenScope;
    if (node->node_type == NodeType::fact) traits |= TextCache::kFact;
    if (node->node_type == NodeType::skill) traits |= TextCache::kSkill;
    if (node->kind == NodeKind::constraint) traits |= TextCache::kConstraint;
    if (!node->paths.empty() || node->use_count != 0) traits |= TextCache::kPathsOrUses;
    cache.traits[i] = traits;
    cache.created[i] = node->created_at;
    cache.live[i] = is_replaced(node->node_type) ? 0 : cache.index.version(i);
  };
  const auto refresh_every = [&] {
    for (std::size_t i = 0; i < bound; ++i) refresh(static_cast<NodeIndex>(i));
    // Past the bound (nodes taken back, an older graph put back): gone too.
    for (std::size_t i = bound; i < cache.entries.size(); ++i) {
      if (cache.entries[i].filled) cache.retire(static_cast<NodeIndex>(i));
    }
    cache.refresh_all = false;
  };
  if (cache.refresh_all) refresh_every();
  g.take_touched([&](NodeIndex i) {
    if (i < bound) refresh(i);
  });
  if (cache.dictionary_outgrown()) {
    // Made again from the nodes there are (the index and the texts with it:
    // they hold its ids), so that it grows with the memory, not with every
    // word that passed through it. Only here, where the nodes' texts were
    // just brought up to date: a search that refreshes again finds nothing
    // to do, and so keeps what it holds.
    cache.clear();
    cache.dictionary = TermDictionary();  // its room too
    cache.index = PostingIndex();
    cache.refresh_all = true;
    cache.live.resize(bound, 0);
    cache.traits.resize(bound, 0);
    cache.created.resize(bound);
    refresh_every();
    cache.turnover = 0;
  }
}

Memgine::SearchStateSize Memgine::search_state_size() const {
  refresh_texts();
  const TextCache& cache = *text_cache_;
  SearchStateSize out;
  out.words = cache.dictionary.size();
  out.postings = cache.index.current() + cache.index.stale();
  std::vector<std::uint8_t> held(out.words, 0);
  const std::size_t bound = std::min(graph.graph.node_bound(), cache.entries.size());
  for (std::size_t i = 0; i < bound; ++i) {
    const auto& e = cache.entries[i];
    if (graph.graph.node(static_cast<NodeIndex>(i)) == nullptr || !e.filled) continue;
    out.live_postings += PostingIndex::postings_of(e.text);
    for (const IdSet* ids : {&e.text.terms, &e.text.term_stems, &e.text.words, &e.text.word_stems}) {
      for (TermId id : *ids) {
        out.live_words += held[id] == 0 ? 1 : 0;
        held[id] = 1;
      }
    }
  }
  return out;
}

void Memgine::reindex_search_text() {
  text_cache_->clear();
  text_cache_->refresh_all = true;
  refresh_texts();
  text_cache_->turnover = 0;  // the dictionary was just made
}

}  // namespace qel::memgine
