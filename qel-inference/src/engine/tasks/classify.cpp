/*
 * Builds the prompt and sampling parameters for a classification and turns the model's free-text
 * answer into one score per label. The answer is normalised once, compared with each label, and
 * the results are sorted and scaled to sum to 1.
 */
#include "qel/inference/engine/tasks/classify.hpp"

#include <algorithm>
#include <cmath>

#include "qel/base/text.hpp"

namespace qel::inference {

namespace {

// Expects an answer already trimmed and lower-cased. Words match as substrings: for the label
// "Billing Issue", an answer holding only "billing" scores 0.5 * 1 / 2 = 0.25.
double label_score(const std::string& answer, std::string_view label) {
  const std::string lowered = text::to_lower(label);
  if (answer == lowered) return 1.0;
  if (answer.find(lowered) != std::string::npos) return 0.8;
  const std::vector<std::string_view> words = text::split_whitespace(lowered);
  if (words.empty()) return 0.0;
  size_t found = 0;
  for (std::string_view w : words) {
    if (answer.find(w) != std::string::npos) ++found;
  }
  return 0.5 * static_cast<double>(found) / static_cast<double>(words.size());
}

}  // namespace

json::Value ClassifyResult::to_value() const {
  json::Object o;
  o.insert_or_assign("label", label);
  // JSON has no NaN or infinity, so such a score becomes null.
  o.insert_or_assign("score", std::isfinite(score) ? json::Value(score) : json::Value(nullptr));
  return json::Value(std::move(o));
}

std::string classify_prompt(const std::vector<std::string>& labels, std::string_view text) {
  std::string list;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) list += '\n';
    list += std::to_string(i + 1);
    list += ". ";
    list += labels[i];
  }
  std::string out = "Classify the following text into one of these categories:\n";
  out += list;
  out += "\n\nText: ";
  out += text;
  out += "\n\nRespond with ONLY the category name, nothing else.";
  return out;
}

GenerateParams classify_params() {
  GenerateParams p;
  p.temperature = 0.0;
  p.top_p = 0.9;
  p.max_tokens = 32;
  p.thinking = ThinkingMode::Auto;
  return p;
}

std::vector<ClassifyResult> score_labels(std::string_view answer, const std::vector<std::string>& labels) {
  const std::string normal = text::to_lower(text::trim(answer));
  std::vector<ClassifyResult> out;
  out.reserve(labels.size());
  for (const std::string& label : labels) out.push_back({label, label_score(normal, label)});
  // Stable, so equal scores keep the request's label order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ClassifyResult& a, const ClassifyResult& b) { return a.score > b.score; });
  double sum = 0.0;
  for (const ClassifyResult& r : out) sum += r.score;
  // For the answer "spam", the labels "spam" and "not spam" score 1.0 and 0.25, which become 0.8
  // and 0.2. With no match all stay 0, avoiding 0/0.
  if (sum > 0.0) {
    for (ClassifyResult& r : out) r.score /= sum;
  }
  return out;
}

}  // namespace qel::inference
