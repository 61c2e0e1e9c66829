// What happens after the model: special tokens around the sequence,
// truncation and padding, and the choice of decoder.
#include <algorithm>

#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"

namespace qel::inference::backend::tok {

// A null value gives the default, but a value of the wrong type is an error and does not fall back
// to it.
std::expected<bool, std::string> get_bool(const json::Value& obj, std::string_view key, bool dflt,
                                          std::string_view where) {
  const json::Value& v = obj[key];
  if (v.is_null()) return dflt;
  // The condition tests whether a boolean is present, not its value, so an explicit false is
  // returned as false.
  if (auto b = v.get_bool()) return *b;
  return std::unexpected(fmt::format("{}.{} must be a boolean", where, key));
}

// Null is refused here despite the wording of the message, so callers that accept null have to
// handle it before calling.
std::expected<std::string, std::string> get_type(const json::Value& obj, std::string_view where) {
  if (!obj.is_object()) return std::unexpected(fmt::format("{} must be an object or null", where));
  const auto* t = obj["type"].get_string();
  if (!t) return std::unexpected(fmt::format("{}.type must be a string", where));
  return *t;
}

namespace {

// Ids put before and after the sequence.
class Around final : public PostProcessor {
 public:
  Around(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
      : before_(std::move(before)), after_(std::move(after)) {}
  // Counts the ids that process adds when add_special_tokens is true; the flag itself plays no
  // part here.
  std::size_t added_count() const override { return before_.size() + after_.size(); }
  // One more than the largest id on either side, or 0 when there are none. Ids 1 and 2 give 3. The
  // sum is made in 64 bits so that adding one to a large 32-bit id cannot wrap.
  std::uint64_t id_bound() const override {
    std::uint64_t bound = 0;
    for (const auto* side : {&before_, &after_}) {
      for (const std::uint32_t id : *side) bound = std::max<std::uint64_t>(bound, std::uint64_t{id} + 1);
    }
    return bound;
  }
  // Edits ids in place. With 1 before and 2 after, {7, 8} becomes {1, 7, 8, 2}; an empty list
  // still gets both sides.
  void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const override {
    if (!add_special_tokens) return;
    ids.insert(ids.begin(), before_.begin(), before_.end());
    ids.insert(ids.end(), after_.begin(), after_.end());
  }

 private:
  std::vector<std::uint32_t> before_, after_;
};

// Runs its parts in order. It dereferences them unchecked, so none may be null; with no parts it
// leaves the ids alone and reports 0 for both counts.
class Chain final : public PostProcessor {
 public:
  explicit Chain(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_count() const override {
    std::size_t n = 0;
    for (const auto& p : parts_) n += p->added_count();
    return n;
  }
  std::uint64_t id_bound() const override {
    std::uint64_t bound = 0;
    // Ids from different parts are independent, so the bound is the largest of theirs, while
    // added_count is a sum.
    for (const auto& p : parts_) bound = std::max(bound, p->id_bound());
    return bound;
  }
  void process(std::vector<std::uint32_t>& ids, bool add_special_tokens) const override {
    // Each part wraps what the previous ones produced, so later parts end up outermost. Parts
    // adding 1 and 2, then 3 and 4, turn {7} into {3, 1, 7, 2, 4}.
    for (const auto& p : parts_) p->process(ids, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Reduces the template to two id lists. Ids met before the sequence go to one and ids met after it
// to the other, so token 5, sequence, token 6 becomes Around({5}, {6}).
std::expected<std::unique_ptr<PostProcessor>, std::string> template_processing(const json::Value& v,
                                                                               std::string_view where) {
  const auto* single = v["single"].get_array();
  if (!single) return std::unexpected(fmt::format("{}.single must be an array", where));
  const json::Value& specials = v["special_tokens"];
  // Null is accepted because a template holding just the sequence never looks into this table.
  if (!specials.is_null() && !specials.is_object())
    return std::unexpected(fmt::format("{}.special_tokens must be an object", where));
  std::vector<std::uint32_t> before, after;
  bool seen_sequence = false;
  for (std::size_t i = 0; i < single->size(); ++i) {
    const json::Value& item = (*single)[i];
    const std::string at = fmt::format("{}.single[{}]", where, i);
    if (const json::Value* seq = item.find("Sequence")) {
      const auto* id = (*seq)["id"].get_string();
      if (!id || *id != "A")
        return std::unexpected(fmt::format("{}: a single sequence template can only hold sequence \"A\"", at));
      // Around has a single place for the sequence, so a second one could not be represented.
      if (seen_sequence) return std::unexpected(fmt::format("{}: sequence \"A\" appears twice", at));
      seen_sequence = true;
      continue;
    }
    const json::Value* special = item.find("SpecialToken");
    if (!special) return std::unexpected(fmt::format("{}: expected \"Sequence\" or \"SpecialToken\"", at));
    const auto* name = (*special)["id"].get_string();
    if (!name) return std::unexpected(fmt::format("{}.SpecialToken.id must be a string", at));
    // The template gives a token by name; its ids come from the table, and a name not found there
    // is an error.
    const json::Value* entry = specials.find(*name);
    if (!entry) return std::unexpected(fmt::format("{}: special token {} is not in {}.special_tokens", at,
                                                   json::quote(*name), where));
    const auto* ids = (*entry)["ids"].get_array();
    if (!ids) return std::unexpected(fmt::format("{}.special_tokens.{}.ids must be an array", where, *name));
    // One special token may stand for several ids, which keep their order.
    for (const auto& idv : *ids) {
      const auto id = idv.get_u64();
      // The limit also rules out 0xFFFFFFFF itself, the largest 32-bit value. What passes fits the
      // cast below without loss.
      if (!id || *id >= 0xFFFFFFFFull)
        return std::unexpected(fmt::format("{}.special_tokens.{}.ids holds a bad id", where, *name));
      (seen_sequence ? after : before).push_back(static_cast<std::uint32_t>(*id));
    }
  }
  // Without the sequence, every id would have landed in before, with nothing to mark where the
  // text belongs.
  if (!seen_sequence) return std::unexpected(fmt::format("{}.single has no sequence \"A\"", where));
  return std::make_unique<Around>(std::move(before), std::move(after));
}

// Roberta and Bert processing: "cls" and "sep" as [token, id] pairs.
std::expected<std::unique_ptr<PostProcessor>, std::string> cls_sep(const json::Value& v, std::string_view where) {
  std::uint32_t ids[2];
  const char* keys[2] = {"cls", "sep"};
  for (int k = 0; k < 2; ++k) {
    const auto* pair = v[keys[k]].get_array();
    // Stays empty if the value is no array, has the wrong length or holds no usable number, so the
    // one check below covers all these cases.
    std::optional<std::uint64_t> id;
    // The token text at index 0 is not read; the id alone decides.
    if (pair && pair->size() == 2) id = (*pair)[1].get_u64();
    if (!id || *id >= 0xFFFFFFFFull)
      return std::unexpected(fmt::format("{}.{} must be a [token, id] pair", where, keys[k]));
    ids[k] = static_cast<std::uint32_t>(*id);
  }
  // The first key goes in front of the sequence and the second behind it.
  return std::make_unique<Around>(std::vector<std::uint32_t>{ids[0]}, std::vector<std::uint32_t>{ids[1]});
}

// There is no default: null is an error too. Callers with an optional key test for null first, as
// make_truncation does for the stride.
std::expected<std::size_t, std::string> get_size(const json::Value& obj, std::string_view key, std::string_view where) {
  const auto n = obj[key].get_u64();
  if (!n) return std::unexpected(fmt::format("{}.{} must be a non-negative integer", where, key));
  return static_cast<std::size_t>(*n);
}

// True means left. Null counts as right, while any other value is an error.
std::expected<bool, std::string> direction_left(const json::Value& obj, std::string_view where) {
  const json::Value& d = obj["direction"];
  if (d.is_null()) return false;
  const auto* s = d.get_string();
  if (s && *s == "Right") return false;
  if (s && *s == "Left") return true;
  return std::unexpected(fmt::format("{}.direction must be \"Left\" or \"Right\"", where));
}

}  // namespace

std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const json::Value& v,
                                                                               std::string_view where) {
  // Null succeeds with an empty pointer, which means no post-processing; the Sequence branch below
  // leaves such entries out.
  if (v.is_null()) return nullptr;
  auto type = get_type(v, where);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  // ByteLevel only adjusts character offsets, which are not reported here.
  if (t == "ByteLevel") return std::make_unique<Chain>(std::vector<std::unique_ptr<PostProcessor>>{});
  if (t == "TemplateProcessing") return template_processing(v, where);
  if (t == "RobertaProcessing" || t == "BertProcessing") return cls_sep(v, where);
  if (t == "Sequence") {
    const auto* list = v["processors"].get_array();
    if (!list) return std::unexpected(fmt::format("{}.processors must be an array", where));
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto p = make_post_processor((*list)[i], fmt::format("{}.processors[{}]", where, i));
      if (!p) return std::unexpected(p.error());
      // Chain calls its parts without a null check, so null entries must not get in.
      if (*p) parts.push_back(std::move(*p));
    }
    return std::make_unique<Chain>(std::move(parts));
  }
  return std::unexpected(fmt::format("unsupported post-processor type {}", json::quote(t)));
}

// Two levels of result: the outer one carries an error, and the inner one is empty when truncation
// is switched off by null.
std::expected<std::optional<Truncation>, std::string> make_truncation(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::unexpected("truncation must be an object or null");
  Truncation t;
  // The length is required as soon as the object is present; stride, direction and strategy may be
  // left null.
  auto max = get_size(v, "max_length", "truncation");
  if (!max) return std::unexpected(max.error());
  t.max_length = *max;
  if (!v["stride"].is_null()) {
    auto stride = get_size(v, "stride", "truncation");
    if (!stride) return std::unexpected(stride.error());
    t.stride = *stride;
  }
  auto left = direction_left(v, "truncation");
  if (!left) return std::unexpected(left.error());
  t.left = *left;
  const json::Value& strategy = v["strategy"];
  if (!strategy.is_null()) {
    const auto* s = strategy.get_string();
    if (!s || (*s != "LongestFirst" && *s != "OnlyFirst" && *s != "OnlySecond"))
      return std::unexpected("truncation.strategy must be \"LongestFirst\", \"OnlyFirst\" or \"OnlySecond\"");
    // Of the three accepted names just one is recorded, so "LongestFirst" and "OnlyFirst" have the
    // same effect here.
    t.only_second = *s == "OnlySecond";
  }
  return t;
}

// Null means no padding. Otherwise strategy and pad_id are required, while the direction and the
// multiple may be null.
std::expected<std::optional<Padding>, std::string> make_padding(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return std::unexpected("padding must be an object or null");
  Padding p;
  const json::Value& strategy = v["strategy"];
  // The empty body is intended: "BatchLongest" is valid and leaves p.fixed at its default, while
  // any other string goes on to the branches below.
  if (const auto* s = strategy.get_string(); s && *s == "BatchLongest") {
  } else if (const json::Value* fixed = strategy.find("Fixed")) {
    const auto n = fixed->get_u64();
    if (!n) return std::unexpected("padding.strategy.Fixed must be a non-negative integer");
    // Checked on the 64-bit value before it is narrowed to size_t and stored.
    if (*n > kMaxPadding) {
      return std::unexpected(fmt::format("padding.strategy.Fixed {} is more than the {} ids a text may be padded to",
                                         *n, kMaxPadding));
    }
    p.fixed = static_cast<std::size_t>(*n);
  } else {
    return std::unexpected("padding.strategy must be \"BatchLongest\" or {\"Fixed\": n}");
  }
  if (!v["pad_to_multiple_of"].is_null()) {
    auto m = get_size(v, "pad_to_multiple_of", "padding");
    if (!m) return std::unexpected(m.error());
    // The multiple has the same limit as the fixed length, since rounding even one id up to it
    // would pad that far.
    if (*m > kMaxPadding) {
      return std::unexpected(fmt::format("padding.pad_to_multiple_of {} is more than the {} ids a text may be padded to",
                                         *m, kMaxPadding));
    }
    // Zero is accepted but not stored, so multiple_of keeps its default and zero never gets in
    // from here as a divisor.
    if (*m > 0) p.multiple_of = *m;
  }
  auto id = get_size(v, "pad_id", "padding");
  // The text from get_size is dropped, so a missing id and one that is too large give the same
  // message.
  if (!id || *id >= 0xFFFFFFFFull) return std::unexpected("padding.pad_id must be a non-negative 32-bit integer");
  p.pad_id = static_cast<std::uint32_t>(*id);
  auto left = direction_left(v, "padding");
  if (!left) return std::unexpected(left.error());
  p.left = *left;
  return p;
}

std::expected<DecoderKind, std::string> make_decoder(const json::Value& v, std::string_view where) {
  // Null selects kNone; an unknown type is an error and does not fall back to it.
  if (v.is_null()) return DecoderKind::kNone;
  auto type = get_type(v, where);
  if (!type) return std::unexpected(type.error());
  if (*type == "ByteLevel") return DecoderKind::kByteLevel;
  return std::unexpected(fmt::format("unsupported decoder type {}", json::quote(*type)));
}

}  // namespace qel::inference::backend::tok
