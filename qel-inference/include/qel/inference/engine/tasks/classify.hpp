#pragma once
// Classifying a text against candidate labels with a small local model: the
// prompt that lists the labels, the fixed sampling, and the scoring of the
// model's one-line answer (exact 1.0, contained 0.8, otherwise 0.5 times the
// share of the label's words found in it), normalised to sum to 1.
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/request/params.hpp"

namespace qel::inference {

struct ClassifyResult {
  std::string label;  // the request's label unchanged
  double score = 0.0;

  static auto json_fields() {
    return json::record<ClassifyResult>("ClassifyResult", json::field("label", &ClassifyResult::label),
                                        json::field("score", &ClassifyResult::score));
  }
  // The document-model form {"label", "score"} (null for a score that is not finite).
  json::Value to_value() const;
  friend bool operator==(const ClassifyResult&, const ClassifyResult&) = default;
};

// "Classify the following text into one of these categories:\n1. a\n2. b\n\nText: ...".
std::string classify_prompt(const std::vector<std::string>& labels, std::string_view text);

// Greedy, 32 tokens, thinking auto.
GenerateParams classify_params();

// The labels scored against the model's answer (trimmed and lower-cased
// here), highest first (stable: ties keep label order), divided by their sum
// when it is above 0.
std::vector<ClassifyResult> score_labels(std::string_view answer, const std::vector<std::string>& labels);

}  // namespace qel::inference
