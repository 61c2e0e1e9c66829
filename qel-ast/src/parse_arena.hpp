#pragma once
// Memory for parses whose tree is thrown away as soon as a question about it
// is answered. Building a tree takes tens of thousands of small blocks, and
// freeing it walks every node again; from an arena both cost next to nothing,
// and the whole tree goes at once when the arena is dropped.
//
// The tree-sitter core takes its allocation functions process-wide. This
// component installs its own once, at load time: on a thread inside an
// ArenaScope they allocate from that thread's arena, everywhere else they are
// malloc, calloc, realloc and free (with the core's own answer to an
// exhausted heap: a message and abort).

namespace qel::ast {

// While a scope lives, the tree-sitter core allocates on this thread from a
// fresh arena; when it ends the arena is dropped whole, blocks never freed (a
// tree left undeleted) included. So nothing the core allocates inside a scope
// may be used after it ends: a parser created inside is deleted inside (its
// scanner's state comes from the ordinary heap), and a tree is either deleted
// inside or simply left. Blocks from the ordinary heap may be freed or grown
// inside a scope. Scopes do not nest; each thread has its own arena, and keeps
// its memory (up to a bound) for the next scope, so that a parse does not take
// fresh pages from the system every time.
class ArenaScope {
 public:
  ArenaScope();
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;
};

}  // namespace qel::ast
