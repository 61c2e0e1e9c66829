// Fuzz target for the readers of browse scripts and session bundles (text from
// Python callers and from the secret store). The first byte picks the reader:
// even a script, odd a bundle; the rest is the text. Besides crashes and
// sanitizer reports, it traps when a bundle's refusal quotes a string it found.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/browser/bundle.hpp"
#include "qel/browser/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto script = qel::browser::read_browse_script(text);
    if (script) {
      for (const auto& op : script->operations) (void)op.name();
    }
  } else {
    auto bundle = qel::browser::read_session_bundle(text);
    if (!bundle && bundle.error().message.find("string \"") != std::string::npos) __builtin_trap();
  }
  return 0;
}
