// Tokenizer errors: files that cannot be loaded, each refused with a text
// that names the section at fault, and inputs that encode or decode refuse.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/inference/backend/tokenizer.hpp"

namespace {

using qel::inference::backend::Tokenizer;
namespace json = qel::json;

// A small valid byte-level-free BPE file: "a", "b", "ab", "<s>" added.
json::Value base_file() {
  return *json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [{"id": 4, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false,
                      "normalized": false, "special": true}],
    "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "pair": [], "special_tokens": {"<s>": {"id": "<s>", "ids": [4], "tokens": ["<s>"]}}},
    "decoder": null,
    "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": null,
              "end_of_word_suffix": null, "fuse_unk": false, "byte_fallback": false,
              "vocab": {"a": 0, "b": 1, "ab": 2, "c": 3}, "merges": ["a b"]}
  })");
}

struct LoadCase {
  const char* name;
  std::function<void(json::Value&)> change;  // applied to base_file()
  std::string error;                         // expected text, exactly
};

json::Value& at(json::Value& v, std::initializer_list<std::string_view> path) {
  json::Value* p = &v;
  for (auto k : path) p = &(*p->get_object())[k];
  return *p;
}

TEST(TokenizerErrors, RefusesBadFilesWithTheirReason) {
  const std::vector<LoadCase> cases = {
      {"model of another kind", [](json::Value& f) { at(f, {"model", "type"}) = "WordPiece"; },
       "unsupported model type \"WordPiece\""},
      {"unigram model", [](json::Value& f) { at(f, {"model", "type"}) = "Unigram"; },
       "unsupported model type \"Unigram\""},
      {"no model", [](json::Value& f) { f.get_object()->erase("model"); }, "model must be an object"},
      {"untyped model without merges",
       [](json::Value& f) {
         at(f, {"model"}).get_object()->erase("type");
         at(f, {"model"}).get_object()->erase("merges");
       },
       "model.type is missing and the model has no merges"},
      {"vocab not an object", [](json::Value& f) { at(f, {"model", "vocab"}) = json::Array{}; },
       "model.vocab must be an object of token to id"},
      {"negative id", [](json::Value& f) { at(f, {"model", "vocab", "c"}) = -1; },
       "model.vocab: the id of \"c\" is not a non-negative 32-bit integer"},
      {"id as text", [](json::Value& f) { at(f, {"model", "vocab", "c"}) = "3"; },
       "model.vocab: the id of \"c\" is not a non-negative 32-bit integer"},
      {"id far beyond the vocabulary", [](json::Value& f) { at(f, {"model", "vocab", "c"}) = 4000000000u; },
       "model.vocab: id 4000000000 is far beyond the vocabulary's 4 tokens"},
      {"merges not an array", [](json::Value& f) { at(f, {"model", "merges"}) = "a b"; },
       "model.merges must be an array"},
      {"merge without a space", [](json::Value& f) { at(f, {"model", "merges"}) = json::Array{"ab"}; },
       "model.merges[0]: \"ab\" is not two tokens separated by one space"},
      {"merge of three tokens", [](json::Value& f) { at(f, {"model", "merges"}) = json::Array{"a b", "a b c"}; },
       "model.merges[1]: \"a b c\" is not two tokens separated by one space"},
      // Nested arrays as JSON text: clang reads json::Array{json::Array{...}} as a copy of the inner one.
      {"merge pair of one", [](json::Value& f) { at(f, {"model", "merges"}) = *json::parse(R"([["a"]])"); },
       "model.merges[0]: expected \"a b\" or [\"a\", \"b\"]"},
      {"merge pair of numbers", [](json::Value& f) { at(f, {"model", "merges"}) = *json::parse("[[1, 2]]"); },
       "model.merges[0]: expected \"a b\" or [\"a\", \"b\"]"},
      {"merge of an unknown token", [](json::Value& f) { at(f, {"model", "merges"}) = json::Array{"a x"}; },
       "model.merges[0]: token \"x\" is not in the vocabulary"},
      {"merge result not in the vocabulary", [](json::Value& f) { at(f, {"model", "merges"}) = json::Array{"b c"}; },
       "model.merges[0]: merged token \"bc\" is not in the vocabulary"},
      {"normalizer of another kind", [](json::Value& f) { f.set("normalizer", *json::parse(R"({"type": "BertNormalizer"})")); },
       "unsupported normalizer type \"BertNormalizer\""},
      {"normalizer inside a sequence",
       [](json::Value& f) {
         f.set("normalizer", *json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Precompiled"}]})"));
       },
       "unsupported normalizer type \"Precompiled\""},
      {"pre-tokenizer of another kind", [](json::Value& f) { f.set("pre_tokenizer", *json::parse(R"({"type": "Metaspace"})")); },
       "unsupported pre-tokenizer type \"Metaspace\""},
      {"pre-tokenizer without a type", [](json::Value& f) { f.set("pre_tokenizer", *json::parse(R"({"kind": "Split"})")); },
       "pre_tokenizer.type must be a string"},
      {"split pattern that does not compile",
       [](json::Value& f) {
         f.set("pre_tokenizer", *json::parse(R"({"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated", "invert": false})"));
       },
       "pre_tokenizer.pattern: invalid pattern \"(a\": end pattern with unmatched parenthesis"},
      {"split behavior unknown",
       [](json::Value& f) {
         f.set("pre_tokenizer", *json::parse(R"({"type": "Split", "pattern": {"String": " "}, "behavior": "Sideways", "invert": false})"));
       },
       "pre_tokenizer.behavior: unsupported split behavior \"Sideways\""},
      {"post-processor of another kind", [](json::Value& f) { f.set("post_processor", *json::parse(R"({"type": "Wrapper"})")); },
       "unsupported post-processor type \"Wrapper\""},
      {"template naming an unlisted token",
       [](json::Value& f) { at(f, {"post_processor", "special_tokens"}) = json::Object{}; },
       "post_processor.single[0]: special token \"<s>\" is not in post_processor.special_tokens"},
      {"decoder of another kind", [](json::Value& f) { f.set("decoder", *json::parse(R"({"type": "WordPiece"})")); },
       "unsupported decoder type \"WordPiece\""},
      {"added token without text", [](json::Value& f) { at(f, {"added_tokens"}).get_array()->at(0).get_object()->erase("content"); },
       "added_tokens[0].content must be a non-empty string"},
      {"added token with a bad flag",
       [](json::Value& f) { (*at(f, {"added_tokens"}).get_array()->at(0).get_object())["special"] = "yes"; },
       "added_tokens[0].special must be a boolean"},
      {"truncation shorter than the special tokens",
       [](json::Value& f) { f.set("truncation", *json::parse(R"({"max_length": 0, "stride": 0, "strategy": "LongestFirst", "direction": "Right"})")); },
       "truncation.max_length 0 leaves no room for the 1 special tokens added"},
      {"padding of an unknown strategy",
       [](json::Value& f) { f.set("padding", *json::parse(R"({"strategy": "Longest", "direction": "Right", "pad_id": 0})")); },
       "padding.strategy must be \"BatchLongest\" or {\"Fixed\": n}"},
      {"padding to a huge fixed length",
       [](json::Value& f) { f.set("padding", *json::parse(R"({"strategy": {"Fixed": 4000000000}, "direction": "Right", "pad_id": 0})")); },
       "padding.strategy.Fixed 4000000000 is more than the 1048576 ids a text may be padded to"},
      {"padding to a huge multiple",
       [](json::Value& f) {
         f.set("padding", *json::parse(R"({"strategy": "BatchLongest", "pad_to_multiple_of": 1048577, "direction": "Right", "pad_id": 0})"));
       },
       "padding.pad_to_multiple_of 1048577 is more than the 1048576 ids a text may be padded to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value f = base_file();
    c.change(f);
    auto t = Tokenizer::from_json(json::to_string(f));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
  // The base file itself loads.
  EXPECT_TRUE(Tokenizer::from_json(json::to_string(base_file())).has_value());
}

TEST(TokenizerErrors, RefusesTextThatIsNotJsonOrNotAnObject) {
  auto t = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().starts_with("invalid JSON: ")) << t.error();
  t = Tokenizer::from_json("[1, 2]");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "a tokenizer file must hold a JSON object");
}

TEST(TokenizerErrors, MissingFileNamesThePathAndTheSystemError) {
  auto t = Tokenizer::from_file("/nonexistent-dir/tokenizer.json");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "cannot open /nonexistent-dir/tokenizer.json: No such file or directory (os error 2)");
}

TEST(TokenizerErrors, EncodeAndDecodeRefuseWhatTheyCannotRepresent) {
  auto t = Tokenizer::from_json(json::to_string(base_file()));
  ASSERT_TRUE(t.has_value()) << t.error();
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> encode_cases = {
      {"character without a token and no unknown token", "ab x",
       "no token for the character U+0078 and no unknown token to stand for it"},
      {"lone continuation byte", "a\x80", "text is not valid UTF-8"},
      {"truncated character", "ab \xE6\x88", "text is not valid UTF-8"},
      {"surrogate half", "\xED\xA0\x80", "text is not valid UTF-8"},
      {"overlong form", "\xC0\xAF", "text is not valid UTF-8"},
  };
  for (const auto& c : encode_cases) {
    SCOPED_TRACE(c.name);
    auto ids = t->encode(c.text, true);
    ASSERT_FALSE(ids.has_value());
    EXPECT_EQ(ids.error(), c.error);
  }
  // An unknown token named by the model but absent from its vocabulary.
  json::Value f = base_file();
  at(f, {"model", "unk_token"}) = "<unk>";
  auto u = Tokenizer::from_json(json::to_string(f));
  ASSERT_TRUE(u.has_value()) << u.error();
  auto unk = u->encode("x", false);
  ASSERT_FALSE(unk.has_value());
  EXPECT_EQ(unk.error(), "the unknown token \"<unk>\" is not in the vocabulary");

  // Ids that name no token are left out of the text, not refused (what the
  // Hugging Face decoder gives for this file): no stray separator either.
  struct DecodeCase {
    std::vector<std::uint32_t> ids;
    bool skip_special;
    std::string text;
  };
  const std::vector<DecodeCase> decode_cases = {
      {{0, 5}, false, "a"},
      {{0xFFFFFFFFu}, false, ""},
      {{1, 2, 1000000}, false, "b ab"},
      {{5, 0, 5, 4, 5, 1, 5}, false, "a <s> b"},
      {{5, 0, 5, 4, 5, 1, 5}, true, "a b"},
  };
  for (const auto& c : decode_cases) {
    auto s = t->decode(c.ids, c.skip_special);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, c.text);
  }
  EXPECT_EQ(t->decode(std::vector<std::uint32_t>{4, 0, 1, 2}, false).value_or("?"), "<s> a b ab");
  EXPECT_EQ(t->decode(std::vector<std::uint32_t>{4, 0, 1, 2}, true).value_or("?"), "a b ab");
}

}  // namespace
