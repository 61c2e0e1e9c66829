// Added tokens: found in the text before anything else runs, so that chat
// markup such as "<|im_start|>" is never cut into pieces.
#include <algorithm>
#include <cstring>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

void AddedTokenMatcher::build(std::vector<std::string> patterns, std::vector<const AddedToken*> tokens) {
  patterns_ = std::move(patterns);
  tokens_ = std::move(tokens);
  root_.fill(0);
  edges_.clear();
  ends_.assign(1, -1);  // node 0 stands for none
  single_first_ = -1;
  bool several = false;
  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& pat = patterns_[i];
    if (pat.empty()) continue;
    const auto first = static_cast<unsigned char>(pat[0]);
    if (single_first_ < 0) single_first_ = first;
    else if (single_first_ != first) several = true;
    auto grow = [&] {
      ends_.push_back(-1);
      return static_cast<std::uint32_t>(ends_.size() - 1);
    };
    std::uint32_t node = root_[first];
    if (node == 0) node = root_[first] = grow();
    for (std::size_t k = 1; k < pat.size(); ++k) {
      const std::uint64_t key = (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(pat[k]);
      auto [it, fresh] = edges_.try_emplace(key, 0);
      if (fresh) it->second = grow();
      node = it->second;
    }
    // The same text listed twice: the first one listed wins.
    if (ends_[node] < 0) ends_[node] = static_cast<std::int32_t>(i);
  }
  if (several) single_first_ = -1;
}

namespace {

// Start of the white space that ends `s`.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t e = s.size(), len;
  while (e > 0 && is_whitespace(utf8_decode_before(s, e, &len))) e -= len;
  return e;
}

// Length of the white space that starts `s`.
std::size_t leading_space_len(std::string_view s) {
  std::size_t b = 0, len;
  while (b < s.size() && is_whitespace(utf8_decode(s, b, &len))) b += len;
  return b;
}

}  // namespace

void AddedTokenMatcher::split(std::string_view text, std::vector<Segment>& out) const {
  out.clear();
  std::size_t done = 0;  // text before this is already in `out`
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    // The next position whose byte can start a pattern.
    if (single_first_ >= 0) {
      const void* hit = std::memchr(p + i, single_first_, n - i);
      if (!hit) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
    } else {
      while (i < n && root_[p[i]] == 0) ++i;
      if (i >= n) break;
    }
    // The longest pattern starting at i: the deepest end on the trie walk.
    std::optional<std::uint32_t> found;
    std::uint32_t node = root_[p[i]];
    for (std::size_t j = i + 1;; ++j) {
      if (ends_[node] >= 0) found = static_cast<std::uint32_t>(ends_[node]);
      if (j >= n) break;
      node = child(node, p[j]);
      if (node == 0) break;
    }
    if (!found) {
      ++i;
      continue;
    }
    const AddedToken& tok = *tokens_[*found];
    std::size_t start = i, stop = i + patterns_[*found].size();
    // The match is taken as found (leftmost-longest) and the scan continues
    // after it even when a rule below refuses it.
    i = stop;
    if (tok.single_word) {
      std::size_t len;
      const bool word_before = start > 0 && is_alphanumeric(utf8_decode_before(text, start, &len));
      const bool word_after = stop < n && is_alphanumeric(utf8_decode(text, stop, &len));
      if (word_before || word_after) continue;
    }
    if (tok.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
    if (tok.rstrip) stop += leading_space_len(text.substr(stop));
    if (start < done) start = done;
    if (done < start) out.push_back({done, start, std::nullopt});
    out.push_back({start, stop, tok.id});
    done = stop;
    i = std::max(i, stop);
  }
  if (done < n) out.push_back({done, n, std::nullopt});
}

}  // namespace qel::inference::backend::tok
