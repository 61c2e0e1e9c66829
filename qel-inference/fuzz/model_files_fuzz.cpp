// Fuzz target: the readers of outside model files — models.json (a list of
// model schemas), outcome_profiles.json (a list of profiles), a shard index's
// weight map, and /proc/meminfo. Any input gives a value or an error with a
// message; a list read and written reads back to the same text; no accepted
// shard name leaves its folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/models/host.hpp"
#include "qel/inference/models/hub.hpp"
#include "qel/inference/models/model_schema.hpp"
#include "qel/inference/models/models.hpp"
#include "qel/inference/models/routing_types.hpp"

namespace json = qel::json;
namespace inf = qel::inference;

namespace {

[[noreturn]] void finding() { std::abort(); }

template <class T>
void check(std::string_view text) {
  auto got = json::from_str<T>(text);
  if (!got) {
    if (got.error().message.empty()) finding();
    return;
  }
  const std::string written = json::to_string_pretty(*got);
  auto again = json::from_str<T>(written);
  if (!again || json::to_string_pretty(*again) != written) finding();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<std::vector<inf::ModelSchema>>(text);
  check<inf::ModelSchema>(text);
  check<std::vector<inf::ModelProfile>>(text);
  if (auto shards = inf::shard_names(text)) {
    for (const auto& s : *shards) {
      if (!inf::is_safe_relative_path(s)) finding();
    }
  } else if (shards.error().text.empty()) {
    finding();
  }
  auto host = inf::host_from_meminfo(text, 1);
  if (host.recommended_context_tokens < 2048 || host.recommended_context_tokens > 131072) finding();
  return 0;
}
