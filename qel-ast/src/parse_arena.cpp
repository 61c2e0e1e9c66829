#include "parse_arena.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace qel::ast {

namespace {

// Blocks are aligned as malloc aligns them; each carries its capacity in a
// header of the same size in front of it.
constexpr std::size_t kAlign = 16;
constexpr std::size_t kHeader = 16;
// Freed blocks up to this capacity go to a list per capacity and are handed out
// again; larger ones are reclaimed only when they were the last block carved.
constexpr std::size_t kSmallMax = 512;
constexpr std::size_t kSmallLists = kSmallMax / kAlign;
// The first chunk of a thread's arena; each further chunk doubles the last.
constexpr std::size_t kFirstChunk = std::size_t{1} << 20;
// The most memory a thread keeps between scopes.
constexpr std::size_t kKeptBytes = std::size_t{16} << 20;
// Chunks double, so this many cover any address space.
constexpr std::size_t kMaxChunks = 48;

[[noreturn]] void out_of_memory(std::size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", bytes);
  std::abort();
}

std::size_t capacity_for(std::size_t bytes) {
  if (bytes > SIZE_MAX - kHeader - kAlign) out_of_memory(bytes);
  return bytes == 0 ? kAlign : (bytes + kAlign - 1) & ~(kAlign - 1);
}

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (std::size_t i = 0; i < chunk_count_; ++i) std::free(chunks_[i].base);
  }

  void* allocate(std::size_t bytes) {
    const std::size_t capacity = capacity_for(bytes);
    if (capacity <= kSmallMax) {
      void*& list = small_[capacity / kAlign - 1];
      if (list != nullptr) {
        void* block = list;
        std::memcpy(&list, block, sizeof list);
        return block;
      }
    }
    if (static_cast<std::size_t>(end_ - next_) < kHeader + capacity) add_chunk(kHeader + capacity);
    char* block = next_ + kHeader;
    std::memcpy(next_, &capacity, sizeof capacity);
    next_ = block + capacity;
    last_ = block;
    return block;
  }

  void* reallocate(void* p, std::size_t bytes) {
    if (p == nullptr) return allocate(bytes);
    char* block = static_cast<char*>(p);
    const std::size_t capacity = capacity_of(block);
    if (bytes <= capacity) return block;
    const std::size_t wanted = capacity_for(bytes);
    // The last block carved grows in place while its chunk has room.
    if (block == last_ && static_cast<std::size_t>(end_ - block) >= wanted) {
      std::memcpy(block - kHeader, &wanted, sizeof wanted);
      next_ = block + wanted;
      return block;
    }
    void* moved = allocate(bytes);
    std::memcpy(moved, block, capacity);
    release(block);
    return moved;
  }

  void release(void* p) {
    char* block = static_cast<char*>(p);
    const std::size_t capacity = capacity_of(block);
    if (block == last_) {
      next_ = block - kHeader;
      last_ = nullptr;
      return;
    }
    if (capacity <= kSmallMax) {
      void*& list = small_[capacity / kAlign - 1];
      std::memcpy(block, &list, sizeof list);
      list = block;
    }
  }

  bool owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    for (std::size_t i = chunk_count_; i-- > 0;) {
      if (c >= chunks_[i].base && c < chunks_[i].base + chunks_[i].size) return true;
    }
    return false;
  }

  // Forgets every block. A thread whose scope needed several chunks keeps one
  // as large as all of them, so that the next scope fits in it.
  void reset() {
    std::fill(std::begin(small_), std::end(small_), nullptr);
    last_ = nullptr;
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunk_count_; ++i) total += chunks_[i].size;
    if (chunk_count_ > 1 || total > kKeptBytes) {
      for (std::size_t i = 0; i < chunk_count_; ++i) std::free(chunks_[i].base);
      chunk_count_ = 0;
      next_ = end_ = nullptr;
      if (total <= kKeptBytes) add_chunk(total);
      return;
    }
    if (chunk_count_ == 1) next_ = chunks_[0].base;
  }

 private:
  struct Chunk {
    char* base = nullptr;
    std::size_t size = 0;
  };

  static std::size_t capacity_of(const char* block) {
    std::size_t capacity;
    std::memcpy(&capacity, block - kHeader, sizeof capacity);
    return capacity;
  }

  void add_chunk(std::size_t at_least) {
    if (chunk_count_ == kMaxChunks) out_of_memory(at_least);
    std::size_t size = chunk_count_ == 0 ? kFirstChunk : chunks_[chunk_count_ - 1].size * 2;
    size = std::max(size, at_least);
    void* base = std::malloc(size);
    if (base == nullptr) out_of_memory(size);
    chunks_[chunk_count_++] = {static_cast<char*>(base), size};
    next_ = static_cast<char*>(base);
    end_ = next_ + size;
    last_ = nullptr;
  }

  Chunk chunks_[kMaxChunks];
  std::size_t chunk_count_ = 0;
  char* next_ = nullptr;  // where the next block's header goes
  char* end_ = nullptr;   // the end of the current chunk
  char* last_ = nullptr;  // the block carved last, while it may still grow or be taken back
  void* small_[kSmallLists] = {};
};

// The arena of the scope open on this thread, if any.
thread_local Arena* t_active = nullptr;

Arena& thread_arena() {
  thread_local Arena arena;
  return arena;
}

void* hook_malloc(std::size_t bytes) {
  if (Arena* arena = t_active) return arena->allocate(bytes);
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes > 0) out_of_memory(bytes);
  return p;
}

void* hook_calloc(std::size_t count, std::size_t size) {
  if (Arena* arena = t_active) {
    if (size != 0 && count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    void* p = arena->allocate(count * size);
    std::memset(p, 0, count * size);
    return p;
  }
  void* p = std::calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  return p;
}

void* hook_realloc(void* p, std::size_t bytes) {
  Arena* arena = t_active;
  if (arena != nullptr && (p == nullptr || arena->owns(p))) return arena->reallocate(p, bytes);
  void* q = std::realloc(p, bytes);
  if (q == nullptr && bytes > 0) out_of_memory(bytes);
  return q;
}

void hook_free(void* p) {
  if (p == nullptr) return;
  Arena* arena = t_active;
  if (arena != nullptr && arena->owns(p)) {
    arena->release(p);
    return;
  }
  std::free(p);
}

// Installed before anything can parse: the hooks are in place while no thread
// is inside the core, so no block is ever freed by a function of another family.
const bool kHooksInstalled = [] {
  ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, hook_free);
  return true;
}();

}  // namespace

ArenaScope::ArenaScope() {
  static_cast<void>(kHooksInstalled);
  t_active = &thread_arena();
}

ArenaScope::~ArenaScope() {
  Arena* arena = t_active;
  t_active = nullptr;
  arena->reset();
}

}  // namespace qel::ast
