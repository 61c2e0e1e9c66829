// Tokenizer: loading of tokenizer.json and the encode/decode pipelines.
#include "qel/inference/backend/tokenizer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "backend/tokenizer_internal.hpp"
#include "qel/base/os_error.hpp"
#include "qel/base/text.hpp"
#include "qel/base/user_file.hpp"

namespace qel::inference::backend {

using tok::Piece;
using tok::Status;

namespace {

// A null value gives an empty list. The file's order is kept, because build_tables refers to these
// tokens by their index.
std::expected<std::vector<tok::AddedToken>, std::string> read_added_tokens(const json::Value& v) {
  std::vector<tok::AddedToken> out;
  if (v.is_null()) return out;
  const auto* list = v.get_array();
  if (!list) return std::unexpected("added_tokens must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& t = (*list)[i];
    const std::string where = fmt::format("added_tokens[{}]", i);
    if (!t.is_object()) return std::unexpected(fmt::format("{} must be an object", where));
    tok::AddedToken a;
    const auto id = t["id"].get_u64();
    // The largest 32-bit value is refused too: build_tables computes id + 1 in 32 bits, which
    // would wrap to 0.
    if (!id || *id >= 0xFFFFFFFFull)
      return std::unexpected(fmt::format("{}.id must be a non-negative 32-bit integer", where));
    a.id = static_cast<std::uint32_t>(*id);
    const auto* content = t["content"].get_string();
    if (!content || content->empty()) return std::unexpected(fmt::format("{}.content must be a non-empty string", where));
    if (!qel::text::is_valid_utf8(*content)) return std::unexpected(fmt::format("{}.content is not valid UTF-8", where));
    a.content = *content;
    // Each entry points at a field of the local token, so the token may only be moved into the
    // list after the loop has filled it.
    struct Flag {
      const char* key;
      bool* field;
      bool dflt;
    };
    // Read ahead of the other flags because the default of normalized depends on it: a special
    // token that does not say is matched on the raw text.
    auto special = tok::get_bool(t, "special", false, where);
    if (!special) return std::unexpected(special.error());
    a.special = *special;
    // A token is matched after normalization unless it says otherwise or is special.
    for (const Flag& f : {Flag{"single_word", &a.single_word, false}, Flag{"lstrip", &a.lstrip, false},
                          Flag{"rstrip", &a.rstrip, false}, Flag{"normalized", &a.normalized, !a.special}}) {
      auto b = tok::get_bool(t, f.key, f.dflt, where);
      if (!b) return std::unexpected(b.error());
      *f.field = *b;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::unique_ptr<tok::BpeModel>, std::string> read_model(const json::Value& model) {
  if (!model.is_object()) return std::unexpected("model must be an object");
  const json::Value& type = model["type"];
  // A type that is present but not a string is refused, even if the model has merges.
  if (const auto* t = type.get_string()) {
    if (*t != "BPE") return std::unexpected(fmt::format("unsupported model type {}", json::quote(*t)));
  } else if (!type.is_null() || !model.find("merges")) {
    // Files without a type name the model by its fields; only BPE has merges.
    return std::unexpected("model.type is missing and the model has no merges");
  }
  return tok::BpeModel::from_json(model);
}

// The bytes the byte-level decoder makes of one token: the bytes its
// characters stand for, or the token's own text when a character stands for
// no byte.
void byte_level_bytes(std::string_view token, std::string& out) {
  const auto& alpha = tok::ByteLevelAlphabet::get();
  // The output already holds the bytes of earlier tokens, so falling back to the token's text must
  // cut back to this mark and no further.
  const std::size_t mark = out.size();
  std::size_t i = 0, len;
  while (i < token.size()) {
    const char32_t c = tok::utf8_decode(token, i, &len);
    // The range test comes first because c indexes the table; a negative entry means the character
    // stands for no byte. One such character makes the whole token fall back to its own text.
    if (c >= alpha.decoded.size() || alpha.decoded[c] < 0) {
      out.resize(mark);
      out += token;
      return;
    }
    out.push_back(static_cast<char>(alpha.decoded[c]));
    i += len;
  }
}

}  // namespace

// The lookup tables of a loaded file: ids of added tokens, the two added-token
// matchers, and each id's decoder bytes and flags.
static Status build_tables(Tokenizer::Impl& impl) {
  // Id tables. Ids far beyond the number of tokens are refused rather than
  // given a table that size.
  std::uint32_t bound = impl.model->id_bound();
  // With 1000 model tokens and 10 added ones the limit is 3044, so an added id of 3043 is accepted
  // and 3044 refused.
  const std::size_t limit = 2 * (impl.model->vocab_size() + impl.added.size()) + 1024;
  for (std::size_t i = 0; i < impl.added.size(); ++i) {
    const auto& a = impl.added[i];
    if (a.id >= limit)
      return std::unexpected(fmt::format("added_tokens[{}]: id {} is far beyond the vocabulary", i, a.id));
    // The bound is one past the highest id, so it can serve directly as a table length.
    bound = std::max(bound, a.id + 1);
    // When two added tokens share a content, the first id is kept for lookups by text. When two
    // share an id, the assignment below lets the later one win.
    impl.added_by_content.try_emplace(a.content, a.id);
    impl.added_by_id[a.id] = i;
  }
  impl.id_bound = bound;
  impl.vocab_size = impl.model->vocab_size();
  // Counts distinct texts: a model of 1000 tokens with three added tokens, one of them already in
  // the vocabulary, gives 1002.
  for (const auto& [content, id] : impl.added_by_content)
    if (!impl.model->token_to_id(content)) ++impl.vocab_size;

  std::vector<std::string> raw_patterns, norm_patterns;
  // These point into impl.added, so that vector must have its final contents before this function
  // runs and must not be changed afterwards.
  std::vector<const tok::AddedToken*> raw_tokens, norm_tokens;
  for (const auto& a : impl.added) {
    // Each token goes to exactly one matcher. Without a normalizer all of them go to the raw one,
    // and encode_plain can skip its second split.
    if (!a.normalized || !impl.normalizer) {
      raw_patterns.push_back(a.content);
      raw_tokens.push_back(&a);
      continue;
    }
    // The pattern goes through the same normalizer as the text, since it is sought in normalized
    // text. A normalizer that lowercases would require "Foo" to be sought as "foo".
    std::string pattern = a.content;
    if (auto st = impl.normalizer->normalize(pattern); !st) return st;
    norm_patterns.push_back(std::move(pattern));
    norm_tokens.push_back(&a);
  }
  impl.raw_matcher.build(std::move(raw_patterns), std::move(raw_tokens));
  impl.normalized_matcher.build(std::move(norm_patterns), std::move(norm_tokens));

  // Decoder table: each id's bytes, whether it names a token, and whether it
  // is special.
  std::unordered_set<std::string_view> special_contents;
  // Collected by text, not by id, so a model token with the same text as a special added token is
  // flagged special as well.
  for (const auto& a : impl.added)
    if (a.special) special_contents.insert(a.content);
  // One entry more than there are ids, so the bytes of an id always run from its own offset to the
  // next. Pieces of 2, 0 and 1 bytes give offsets 0, 2, 2, 3.
  impl.piece_offsets.assign(bound + 1, 0);
  impl.id_flags.assign(bound, 0);
  for (std::uint32_t id = 0; id < bound; ++id) {
    impl.piece_offsets[id] = static_cast<std::uint32_t>(impl.piece_bytes.size());
    const std::string* token = nullptr;
    // An added token takes precedence over a model token with the same id, as it does in
    // id_to_token.
    if (auto it = impl.added_by_id.find(id); it != impl.added_by_id.end())
      token = &impl.added[it->second].content;
    else
      token = impl.model->id_to_token(id);
    // An id without a token keeps flags of 0 and, its offset being recorded already, an empty byte
    // range.
    if (!token) continue;
    // Bit 1 says that the id names a token, bit 2 that it is special; decode and is_special test
    // them.
    impl.id_flags[id] = 1 | (special_contents.contains(*token) ? 2 : 0);
    if (impl.decoder == tok::DecoderKind::kByteLevel)
      byte_level_bytes(*token, impl.piece_bytes);
    else
      impl.piece_bytes += *token;
  }
  impl.piece_offsets[bound] = static_cast<std::uint32_t>(impl.piece_bytes.size());
  return {};
}

// The order matters in two places: truncation is checked against the post-processor's token count,
// and build_tables needs the model, normalizer, decoder and added tokens in place. The first
// failing part ends the load, so no partly built tokenizer is returned.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(fmt::format("invalid JSON: {}", parsed.error().to_string()));
  const json::Value& root = *parsed;
  if (!root.is_object()) return std::unexpected("a tokenizer file must hold a JSON object");

  auto impl = std::make_shared<Impl>();
  auto model = read_model(root["model"]);
  if (!model) return std::unexpected(model.error());
  impl->model = std::move(*model);
  auto normalizer = tok::make_normalizer(root["normalizer"], "normalizer");
  if (!normalizer) return std::unexpected(normalizer.error());
  impl->normalizer = std::move(*normalizer);
  auto pre = tok::make_pre_tokenizers(root["pre_tokenizer"], "pre_tokenizer");
  if (!pre) return std::unexpected(pre.error());
  impl->pre_tokenizers = std::move(*pre);
  {
    // Pipelines of these two shapes get a shortcut: encode_plain passes the pattern's matches
    // straight to the model instead of running the stages.
    const auto& p = impl->pre_tokenizers;
    // A split followed by a plain byte-level step, or a byte-level step
    // that splits by its own pattern.
    if (p.size() == 2 && p[0]->isolating_regex() && !p[0]->marks_byte_level() && p[1]->marks_byte_level() &&
        !p[1]->isolating_regex())
      impl->byte_level_split = p[0]->isolating_regex();
    if (p.size() == 1 && p[0]->isolating_regex() && p[0]->marks_byte_level())
      impl->byte_level_split = p[0]->isolating_regex();
  }
  auto post = tok::make_post_processor(root["post_processor"], "post_processor");
  if (!post) return std::unexpected(post.error());
  impl->post = std::move(*post);
  auto decoder = tok::make_decoder(root["decoder"], "decoder");
  if (!decoder) return std::unexpected(decoder.error());
  impl->decoder = *decoder;
  auto truncation = tok::make_truncation(root["truncation"]);
  if (!truncation) return std::unexpected(truncation.error());
  impl->truncation = *truncation;
  if (impl->truncation) {
    // The first test keeps max_length - added from wrapping below zero, both in the stride test
    // and in encode. With max_length 8 and 2 added tokens, a stride of 5 passes and 6 is refused;
    // a stride of 0 passes even when no room is left.
    const std::size_t added = impl->post ? impl->post->added_count() : 0;
    if (impl->truncation->max_length < added)
      return std::unexpected(fmt::format("truncation.max_length {} leaves no room for the {} special tokens added",
                                         impl->truncation->max_length, added));
    if (impl->truncation->stride >= impl->truncation->max_length - added && impl->truncation->stride > 0)
      return std::unexpected("truncation.stride must be smaller than max_length less the special tokens added");
  }
  auto padding = tok::make_padding(root["padding"]);
  if (!padding) return std::unexpected(padding.error());
  impl->padding = *padding;

  auto added = read_added_tokens(root["added_tokens"]);
  if (!added) return std::unexpected(added.error());
  impl->added = std::move(*added);

  if (auto st = build_tables(*impl); !st) return std::unexpected(st.error());
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // Never blocks: a FIFO or device in the file's place is refused, not waited on.
  auto file = qel::open_regular_file(path.string());
  if (!file) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), file.error().text));
  // The descriptor now belongs to this function, so both ways out of the read loop have to close
  // it.
  const int fd = file->release();
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost, so the read is simply
      // repeated.
      if (errno == EINTR) continue;
      // The text is taken before the close, which may overwrite errno.
      const std::string err = last_os_error_text();
      ::close(fd);
      return std::unexpected(fmt::format("cannot read {}: {}", path.string(), err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto t = from_json(text);
  if (!t) return std::unexpected(fmt::format("{}: {}", path.string(), t.error()));
  return t;
}

// Each stage calls next for every piece it makes, and next runs the remaining stages on that piece
// before the split goes on. Pieces therefore reach the sink without intermediate lists. The lambda
// lives in this frame, so split must call it before returning and must not keep it.
Status Tokenizer::Impl::run_pre_tokenizers(std::size_t stage, Piece piece, tok::PieceSink sink) const {
  if (stage == pre_tokenizers.size()) return sink(piece);
  auto next = [&](Piece p) { return run_pre_tokenizers(stage + 1, p, sink); };
  return pre_tokenizers[stage]->split(piece, next);
}

// Text between raw-matched added tokens: normalize, split out the tokens
// matched on normalized text, pre-tokenize and run the model.
Status Tokenizer::Impl::encode_plain(std::string_view text, std::vector<std::uint32_t>& out) const {
  // Declared at function level because text is redirected to it, and every later segment and piece
  // is a view into it.
  std::string normalized;
  if (normalizer) {
    normalized.assign(text);
    if (auto st = normalizer->normalize(normalized); !st) return st;
    text = normalized;
  }
  auto to_model = [&](Piece p) { return model->encode_word(p, out); };
  auto pre_tokenize = [&](std::string_view s) -> Status {
    if (s.empty()) return {};
    if (byte_level_split) {
      auto on_match = [&](std::size_t b, std::size_t e) -> Status {
        // Empty ranges are dropped here, so the callers below need not test for them.
        return e > b ? model->encode_word(Piece{s.substr(b, e - b), true}, out) : Status{};
      };
      // Matches of these patterns cover the text, so gaps are rare; they are
      // pieces too.
      std::size_t prev = 0;
      // For 10 bytes with matches at 0-3 and 5-8, the model gets 0-3, 3-5, 5-8 and, from the final
      // call after the search, 8-10.
      auto with_gaps = [&](std::size_t b, std::size_t e) -> Status {
        if (b > prev)
          if (auto st = on_match(prev, b); !st) return st;
        prev = e;
        return on_match(b, e);
      };
      if (auto st = byte_level_split->find_all(s, with_gaps); !st) return st;
      return on_match(prev, s.size());
    }
    return run_pre_tokenizers(0, Piece{s, false}, to_model);
  };
  if (normalized_matcher.empty()) return pre_tokenize(text);
  std::vector<tok::AddedTokenMatcher::Segment> segments;
  normalized_matcher.split(text, segments);
  for (const auto& seg : segments) {
    // A segment with an id is a matched added token and bypasses the model; one without is the
    // text in between.
    if (seg.id) {
      out.push_back(*seg.id);
    } else if (auto st = pre_tokenize(text.substr(seg.start, seg.end - seg.start)); !st) {
      return st;
    }
  }
  return {};
}

// The steps run in a fixed order: split out raw added tokens, encode the rest, truncate, add
// special tokens, pad. Truncation leaves room for the special tokens beforehand, and padding
// counts them afterwards.
std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text,
                                                                         bool add_special_tokens) const {
  if (!qel::text::is_valid_utf8(text)) return std::unexpected("text is not valid UTF-8");
  const Impl& im = *impl_;
  std::vector<std::uint32_t> ids;
  // Only an estimate to save reallocations: 300 bytes reserve 108 ids, and the vector grows if
  // more are needed.
  ids.reserve(text.size() / 3 + 8);
  if (im.raw_matcher.empty()) {
    if (auto st = im.encode_plain(text, ids); !st) return std::unexpected(st.error());
  } else {
    std::vector<tok::AddedTokenMatcher::Segment> segments;
    im.raw_matcher.split(text, segments);
    for (const auto& seg : segments) {
      if (seg.id) {
        ids.push_back(*seg.id);
      } else if (auto st = im.encode_plain(text.substr(seg.start, seg.end - seg.start), ids); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  if (im.truncation) {
    const auto& t = *im.truncation;
    // With max_length 8 and 2 special tokens, 6 ids are kept, or all 8 when no special tokens are
    // asked for. The subtraction cannot wrap, because from_json refuses a max_length below the
    // added count.
    const std::size_t keep = t.max_length - (add_special_tokens && im.post ? im.post->added_count() : 0);
    if (ids.size() > keep) {
      if (t.only_second) return std::unexpected("truncation needs a second sequence, and there is only one");
      // Left truncation drops ids from the front and keeps the last ones; otherwise the first ones
      // stay.
      if (t.left)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
      else
        ids.resize(keep);
    }
  }
  if (im.post) im.post->process(ids, add_special_tokens);
  if (im.padding) {
    const auto& p = *im.padding;
    // Without a fixed length the target is the current length. Ten ids with a multiple of 8 are
    // padded to 16, and a fixed length of 20 becomes 24. Padding never shortens: a sequence
    // already past the target stays as it is.
    std::size_t target = p.fixed.value_or(ids.size());
    if (p.multiple_of && target % *p.multiple_of) target += *p.multiple_of - target % *p.multiple_of;
    if (ids.size() < target) ids.insert(p.left ? ids.begin() : ids.end(), target - ids.size(), p.pad_id);
  }
  return ids;
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                                          bool skip_special_tokens) const {
  const Impl& im = *impl_;
  const bool byte_level = im.decoder == tok::DecoderKind::kByteLevel;
  // The byte-level decoder joins the bytes of all tokens (added tokens too)
  // and then repairs what is not UTF-8; without a decoder, token texts are
  // joined by one space. An id that names no token is left out, as if it
  // were not there: a model's output layer may be wider than its vocabulary
  // (Qwen3 pads it), so sampling can give such an id.
  std::string bytes;
  bool first = true;
  for (const std::uint32_t id : ids) {
    // The bound is tested first because the id indexes the flag table.
    if (id >= im.id_bound || !(im.id_flags[id] & 1)) continue;
    if (skip_special_tokens && (im.id_flags[id] & 2)) continue;
    // The flag first changes only when a token is written, so ids left out produce neither a
    // leading nor a doubled space.
    if (!byte_level && !first) bytes += ' ';
    bytes.append(im.piece_bytes, im.piece_offsets[id], im.piece_offsets[id + 1] - im.piece_offsets[id]);
    first = false;
  }
  // Validity is judged on the joined bytes, since one character may be spread over tokens: C3 from
  // one and A9 from the next form a valid character only together.
  if (!byte_level || qel::text::is_valid_utf8(bytes)) return bytes;
  return qel::text::to_utf8_lossy(bytes);
}

// Added tokens are looked up first, so their id wins when the model has the same text under
// another one.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end()) return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return impl_->added[it->second].content;
  if (const std::string* t = impl_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

// An id beyond the tables, or one that names no token, is reported as not special.
bool Tokenizer::is_special(std::uint32_t id) const {
  return id < impl_->id_bound && (impl_->id_flags[id] & 2);
}

std::size_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

// Covers every id that encode can emit, including post-processor and padding ids that may lie
// above the decode tables. It is computed in 64 bits so that a pad id of 0xFFFFFFFF plus one does
// not wrap to 0.
std::uint64_t Tokenizer::id_bound() const {
  std::uint64_t bound = impl_->id_bound;
  if (impl_->post) bound = std::max(bound, impl_->post->id_bound());
  if (impl_->padding) bound = std::max(bound, std::uint64_t{impl_->padding->pad_id} + 1);
  return bound;
}

}  // namespace qel::inference::backend
