/*
 * Turns the skill records into JSON text or values and back, and reads a skill's metadata out of a
 * memory node. The serialize, deserialize and to_value methods hand over to the json library,
 * while the scope's JSON form is written out by hand in its codec. Parse errors come back in the
 * expected result, except in skill_meta, which reduces them to an empty optional.
 */
#include "qel/memgine/skill.hpp"

namespace qel::json {

namespace {
// The names offered in the error for an unknown variant; they must match the ones compared in
// read.
constexpr std::string_view kScopeNames[] = {"global", "domain"};
}

// The scope reads as an externally tagged variant: the unit name "global", or
// an object with the one key "global" (value null) or "domain" (a string).
bool Codec<memgine::SkillScope>::read(Reader& r, memgine::SkillScope& v) {
  const int c = r.peek_ws();
  if (c == '"') {
    std::string name;
    if (!r.read_string(name, "variant identifier")) return false;
    if (name == "global") {
      v = memgine::SkillScope::global();
      return true;
    }
    // The bare name of the variant that carries a value.
    if (name == "domain") return r.fail_unpositioned("invalid type: unit variant, expected newtype variant");
    return r.fail(unknown_variant_message(name, kScopeNames));
  }
  if (c == '{') {
    // Once enter has succeeded, leave must run on failure too, so errors are collected in ok
    // instead of returning at once.
    if (!r.enter()) return false;
    r.eat();
    std::string name;
    bool ok = r.read_string(name, "variant identifier");
    if (ok) {
      if (name == "global") {
        ok = r.object_colon() && r.read_null();
        if (ok) v = memgine::SkillScope::global();
      } else if (name == "domain") {
        std::string domain;
        ok = r.object_colon() && r.read_string(domain, "a string");
        if (ok) v = memgine::SkillScope::in_domain(std::move(domain));
      } else {
        ok = r.fail(unknown_variant_message(name, kScopeNames));
      }
    }
    r.leave();
    if (!ok) return false;
    // Only the closing brace may follow the value, so a second key is refused. By then v is
    // already set: callers must not use it when read returns false.
    const int e = r.peek_ws();
    if (e == '}') {
      r.eat();
      return true;
    }
    return e < 0 ? r.fail("EOF while parsing an object") : r.fail("expected value");
  }
  if (c < 0) return r.fail_peek("EOF while parsing a value");
  return r.fail_peek("expected value");
}

void Codec<memgine::SkillScope>::write(Writer& w, const memgine::SkillScope& v) {
  if (v.is_global()) {
    w.string("global");
    return;
  }
  w.begin_object();
  w.key("domain");
  // Relies on domain being set whenever is_global is false.
  w.string(*v.domain);
  w.end_object();
}

}  // namespace qel::json

namespace qel::memgine {

// The static string lets the global case return a reference too; for a domain, the reference lives
// only as long as this scope.
const std::string& SkillScope::stats_key() const {
  static const std::string kGlobal = "global";
  return domain ? *domain : kGlobal;
}

std::string SkillTrigger::serialize() const { return json::to_string(*this); }
std::expected<SkillTrigger, json::Error> SkillTrigger::deserialize(std::string_view text) {
  return json::from_str<SkillTrigger>(text);
}
json::Value SkillTrigger::to_value() const { return json::to_value(*this); }

std::string SkillStats::serialize() const { return json::to_string(*this); }
std::expected<SkillStats, json::Error> SkillStats::deserialize(std::string_view text) {
  return json::from_str<SkillStats>(text);
}
json::Value SkillStats::to_value() const { return json::to_value(*this); }

std::string SkillScope::serialize() const { return json::to_string(*this); }
std::expected<SkillScope, json::Error> SkillScope::deserialize(std::string_view text) {
  return json::from_str<SkillScope>(text);
}
json::Value SkillScope::to_value() const { return json::to_value(*this); }

std::string SkillMeta::serialize() const { return json::to_string(*this); }
std::expected<SkillMeta, json::Error> SkillMeta::deserialize(std::string_view text) {
  return json::from_str<SkillMeta>(text);
}
json::Value SkillMeta::to_value() const { return json::to_value(*this); }

// Superseded skills are read as well. A node of another type and a body that does not parse give
// the same empty result.
std::optional<SkillMeta> skill_meta(const MemoryNode& node) {
  if (node.node_type != NodeType::skill && node.node_type != NodeType::superseded_skill) return std::nullopt;
  auto meta = SkillMeta::deserialize(node.body);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace qel::memgine
