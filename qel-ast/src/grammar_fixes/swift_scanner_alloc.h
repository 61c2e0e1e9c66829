/* Forced into the Swift grammar's external scanner (see CMakeLists.txt).
 *
 * tree-sitter-swift up to 0.7.1 allocates its scanner state with
 * calloc(0, sizeof(struct ScannerState)): a zero-byte block that the scanner then
 * reads and writes 4 bytes of on every parse, a heap overflow. Until a release
 * fixes it, every calloc in that file asks for at least one element. */
#include <stdlib.h>

static inline void* qel_swift_scanner_calloc(size_t count, size_t size) {
  return calloc(count == 0 ? 1 : count, size);
}

#define calloc(count, size) qel_swift_scanner_calloc((count), (size))
