/* Preloaded after Atheris's ASan + libFuzzer runtime when the Python-level
 * target runs: that runtime comes from an older LLVM than the clang that
 * instruments the module, and lacks a few entry points the newer code calls.
 * The memory helpers do what their names say; a function-type mismatch is a
 * finding. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void* __sanitizer_internal_memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* __sanitizer_internal_memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* __sanitizer_internal_memset(void* d, int c, size_t n) { return memset(d, c, n); }

void __ubsan_handle_function_type_mismatch_abort(void* data, void* value) {
  (void)data;
  fprintf(stderr, "runtime error: call to function %p through pointer to incorrect function type\n", value);
  abort();
}
