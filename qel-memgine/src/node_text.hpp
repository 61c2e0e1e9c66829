#pragma once
// What the searches derive from a node's text, kept per node index while the
// node's subject, body and content type stay as they were.
#include <string>
#include <vector>

#include "qel/memgine/engine.hpp"

namespace qel::memgine {

struct NodeText {
  std::string lower;               // the subject, one blank and the body, lower-cased
  std::vector<std::string> terms;  // extract_terms of `lower`, sorted, no repeats
  bool terms_non_ascii = false;    // some term holds a non-ASCII character
  std::vector<std::string> words;  // `lower` split at white space and ASCII punctuation, sorted, no repeats
  bool words_non_ascii = false;
};

struct Memgine::TextCache {
  struct Entry {
    bool filled = false;
    std::string subject;
    std::string body;
    ContentType content_type;
    NodeText text;
  };
  std::vector<Entry> entries;  // by node index
};

NodeText derive_node_text(const MemoryNode& node);

}  // namespace qel::memgine
