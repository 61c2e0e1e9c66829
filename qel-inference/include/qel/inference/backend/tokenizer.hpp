#pragma once
// Reader and runner of Hugging Face "tokenizer.json" files: text to token ids
// and back.
//
// Encoding runs the file's pipeline in this order:
//   1. added tokens whose "normalized" flag is false are split out of the raw
//      text (leftmost, then longest match; "single_word", "lstrip" and
//      "rstrip" honoured);
//   2. each remaining stretch goes through the normalizer (NFC, NFD, NFKC,
//      NFKD, Lowercase, Prepend, Replace, Strip, or a Sequence of them), then
//      added tokens whose "normalized" flag is true are split out of it;
//   3. the pre-tokenizer cuts each stretch into words (Split with an
//      Oniguruma pattern or a literal, ByteLevel, WhitespaceSplit, Digits, or
//      a Sequence of them);
//   4. the model turns each word into ids: byte-level or character BPE, with
//      merges written either as "a b" strings or as ["a", "b"] pairs;
//   5. truncation and the post-processor (TemplateProcessing, ByteLevel,
//      Roberta/BertProcessing, or a Sequence of them), then padding, as the
//      file configures them; special tokens are added only on request.
// Decoding maps ids to token texts (added tokens first, then the vocabulary),
// leaves out special tokens on request, and runs the decoder (ByteLevel, or
// none: texts joined by one space). Invalid UTF-8 produced by a cut through a
// character becomes U+FFFD.
//
// Model, normalizer, pre-tokenizer, post-processor and decoder types other
// than those above are refused at load with an error naming the type.
//
// Thread safety: a Tokenizer never changes after loading (its word cache is
// internally locked); any number of threads may call its const members at
// once. Copies share the loaded data.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::inference::backend {

class Tokenizer {
 public:
  // Reads and loads a tokenizer.json file. Errors name the file on read
  // failure and the offending field otherwise.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  // Loads the text of a tokenizer.json file.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  // The ids of `text` (which must be valid UTF-8). With add_special_tokens,
  // the post-processor's special tokens are added and truncation leaves room
  // for them. Fails on text that is not UTF-8, on a character the vocabulary
  // cannot express (no unknown token, no byte fallback), or when the
  // pre-tokenizer's pattern gives up on the text.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text,
                                                                bool add_special_tokens) const;

  // The text of `ids`. With skip_special_tokens, tokens marked special in the
  // file's added tokens are left out. Ids that name no token (beyond the
  // vocabulary, or in a gap of it) are left out too, as the Hugging Face
  // decoder does; decoding itself does not fail.
  std::expected<std::string, std::string> decode(std::span<const std::uint32_t> ids,
                                                 bool skip_special_tokens) const;

  // The id of exactly this token text: the added tokens first, then the
  // model's vocabulary; nothing when neither has it.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The text of one token id as stored in the file (added tokens first).
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  // Whether `id` is an added token marked special (what decode can skip).
  bool is_special(std::uint32_t id) const;

  // The number of distinct tokens: the vocabulary plus the added tokens whose
  // text it lacks.
  std::size_t vocab_size() const;
  // One past the largest id encode can give: of the vocabulary, the added
  // tokens, the post-processor's special tokens and the padding token. A model
  // needs at least this many rows in its embedding table to take every id.
  std::uint64_t id_bound() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qel::inference::backend
