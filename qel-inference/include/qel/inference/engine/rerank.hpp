#pragma once
// Reranking: each document is judged by a yes/no reranker model (one greedy
// generation per document, three tokens at most); "yes" scores 1.0, "no" 0.0
// and an answer that holds neither 0.5. The engine's operation lives in
// retrieval.hpp; these are its pure parts and its records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/request/params.hpp"

namespace qel::inference {

inline constexpr std::string_view kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> model;   // none: the call fails (there is no default reranker)
  std::optional<uint64_t> top_n;      // none: every document
  std::optional<std::string> instruction;  // none: kDefaultRerankInstruction
};

struct RerankedDocument {
  uint64_t index = 0;  // position in the request's documents, from 0
  float score = 0.0f;
  std::string document;

  static auto json_fields() {
    using D = RerankedDocument;
    return json::record<D>("RerankedDocument", json::field("index", &D::index), json::field("score", &D::score),
                           json::field("document", &D::document));
  }
  friend bool operator==(const RerankedDocument&, const RerankedDocument&) = default;
};

struct RerankResult {
  std::vector<RerankedDocument> ranked;
  std::optional<std::string> model_used;  // the reranker's name; left out of the JSON when none

  static auto json_fields() {
    using R = RerankResult;
    return json::record<R>("RerankResult", json::field("ranked", &R::ranked),
                           json::field("model_used", &R::model_used).skip_if_none());
  }
  friend bool operator==(const RerankResult&, const RerankResult&) = default;
};

// The reranker's whole chat text (system turn, the user turn with the three
// labelled parts, and an opened assistant turn after an empty reasoning
// block), so no chat template changes it.
std::string rerank_prompt(std::string_view instruction, std::string_view query, std::string_view document);

// Every character (not byte) that is not an ASCII letter or digit becomes one
// space. Invalid UTF-8 bytes count as one character each.
std::string alnum_words(std::string_view text);

// 1.0 when "yes" comes first among the first five words of the lower-cased,
// alnum_words answer, 0.0 when "no" does, otherwise 0.5 with a warning event
// naming `model` and the answer.
float rerank_score(std::string_view answer, std::string_view model);

// Highest score first, equal scores by lower index; then the first `top_n`
// when given (0 keeps none).
std::vector<RerankedDocument> rank_documents(std::vector<RerankedDocument> scored, std::optional<uint64_t> top_n);

// Greedy, three tokens, thinking off, interactive.
GenerateParams rerank_params();

}  // namespace qel::inference
