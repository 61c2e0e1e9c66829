// Fuzz target: the strict reader, the writers and the record layer. Any text
// must give a value or an error, and a value must survive a round trip.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"

namespace json = qel::json;

namespace {
enum class Kind { A, B };
QEL_JSON_ENUM(Kind, "a", "b")
struct Rec {
  std::string name;
  std::optional<uint32_t> n;
  std::vector<Rec> kids;
  std::map<std::string, json::Value> extra;
  Kind kind = Kind::A;
  float f = 0;
  static auto json_fields() {
    return json::record<Rec>("Rec", json::field("name", &Rec::name), json::field("n", &Rec::n),
                             json::field("kids", &Rec::kids).or_default(),
                             json::field("extra", &Rec::extra).or_default(),
                             json::field("kind", &Rec::kind).or_default(), json::field("f", &Rec::f).or_default());
  }
};
bool all_finite(const Rec& r) {
  if (!std::isfinite(r.f)) return false;
  for (const Rec& k : r.kids)
    if (!all_finite(k)) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) {
    const std::string compact = json::to_string(*v);
    auto again = json::parse(compact);
    if (!again || !(*again == *v) || json::to_string(*again) != compact) std::abort();
    auto pretty = json::parse(json::to_string_pretty(*v));
    if (!pretty || !(*pretty == *v)) std::abort();
  } else if (v.error().message.empty()) {
    std::abort();
  }
  if (auto r = json::from_str<Rec>(text)) {
    // An f32 beyond its range reads as infinity and writes as null, which does
    // not read back; everything else must.
    auto back = json::from_str<Rec>(json::to_string(*r));
    if (!back && all_finite(*r)) std::abort();
    if (back && json::to_string(*back) != json::to_string(*r)) std::abort();
  }
  return 0;
}
