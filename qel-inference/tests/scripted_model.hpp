/*
 * Stands in for a real language model, so that generation code can run with known output and no
 * weights. A test loads a script of tokens; each forward call takes the next one and returns
 * logits that peak there, and an empty script gives kImEnd, which ends the answer. Clearing the
 * cache refills the script, so one model can serve several generations. Calls are recorded in a
 * shared log, which a test can still read after handing the model over to an engine.
 */
#pragma once
// A scripted LocalTextModel for the generation tests: byte-level tokens (id =
// 16 + byte), a few special tokens, and a forward pass that answers the next
// token of a script (as a one-hot of logits), recording every call.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/inference/backend/model_interface.hpp"

namespace qel::inference::testing {

class ScriptedModel : public LocalTextModel {
 public:
  static constexpr uint32_t kImEnd = 1;
  static constexpr uint32_t kEndOfText = 2;
  static constexpr uint32_t kImStart = 3;
  static constexpr uint32_t kVocab = 16 + 256;

  // Held by shared_ptr and guarded by mu: a test that reads it while a generation may still run
  // has to take the lock too.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<size_t, uint32_t>> forwards;  // (ids fed, offset)
    std::vector<std::string> encoded;
    int clears = 0;
  };

  explicit ScriptedModel(std::string name = "scripted", bool with_eos = true)
      : name_(std::move(name)), with_eos_(with_eos), log_(std::make_shared<Log>()) {}

  // The tokens each generation produces, in order (every cleared cache starts
  // the script again); after them the model answers <|im_end|>.
  void script(std::vector<uint32_t> tokens) {
    // The full script is kept beside the queue because forward() eats the queue; clear_kv_cache()
    // copies it back.
    original_ = std::move(tokens);
    script_.assign(original_.begin(), original_.end());
  }
  void script_text(std::string_view text) {
    std::vector<uint32_t> t;
    for (unsigned char c : text) t.push_back(16u + c);
    script(std::move(t));
  }
  // Counts from 1 over the whole life of the log, and clearing the cache does not restart the
  // count. The default of -1 matches no call.
  void fail_forward_at(int call) { fail_forward_at_ = call; }
  void fail_encode() { fail_encode_ = true; }
  const std::string& name() const { return name_; }
  std::shared_ptr<Log> log() const { return log_; }

  static uint32_t byte_token(unsigned char c) { return 16u + c; }

  std::expected<std::vector<uint32_t>, InferenceError> encode(std::string_view text) override {
    {
      std::lock_guard lock(log_->mu);
      log_->encoded.emplace_back(text);
    }
    if (fail_encode_) return std::unexpected(InferenceError::tokenization("scripted encode failure"));
    std::vector<uint32_t> ids;
    size_t i = 0;
    // Special tokens are tried first at each position, then a single byte is taken: "<|im_end|>A"
    // becomes 1, 81, since 'A' is 65 and 16 + 65 = 81.
    while (i < text.size()) {
      bool special = false;
      for (const auto& [t, id] : specials()) {
        if (text.substr(i).starts_with(t)) {
          ids.push_back(id);
          i += t.size();
          special = true;
          break;
        }
      }
      if (!special) ids.push_back(byte_token(static_cast<unsigned char>(text[i++])));
    }
    return ids;
  }
  std::expected<std::string, InferenceError> decode(std::span<const uint32_t> ids) override {
    std::string out;
    for (uint32_t id : ids) {
      // Special ids lie below 16 and yield no text, so decoding an encoded chat prompt drops its
      // markers.
      if (id >= 16) out += static_cast<char>(id - 16);
    }
    return out;
  }
  std::optional<uint32_t> token_id(std::string_view token) override {
    if (token == "<|im_end|>") return kImEnd;
    // Without eos only this lookup changes; encode() still turns the marker into kEndOfText.
    if (token == "<|endoftext|>" && with_eos_) return kEndOfText;
    if (token == "<|im_start|>") return kImStart;
    return std::nullopt;
  }
  std::expected<std::vector<float>, InferenceError> forward(std::span<const uint32_t> ids, uint32_t offset) override {
    int call;
    {
      std::lock_guard lock(log_->mu);
      log_->forwards.emplace_back(ids.size(), offset);
      call = static_cast<int>(log_->forwards.size());
    }
    // The failing call is already in the log but takes no token from the script.
    if (call == fail_forward_at_) return std::unexpected(InferenceError::inference_failed("forward: scripted failure"));
    std::vector<float> logits(kVocab, 0.0f);
    uint32_t next = kImEnd;
    // One token goes per call, however many ids were fed, so a prompt fed in two calls would use
    // up two.
    if (!script_.empty()) {
      next = script_.front();
      script_.pop_front();
    }
    logits[next] = 10.0f;
    return logits;
  }
  void clear_kv_cache() override {
    std::lock_guard lock(log_->mu);
    ++log_->clears;
    script_.assign(original_.begin(), original_.end());
  }

 private:
  static const std::vector<std::pair<std::string, uint32_t>>& specials() {
    static const std::vector<std::pair<std::string, uint32_t>> s{
        {"<|im_end|>", kImEnd}, {"<|endoftext|>", kEndOfText}, {"<|im_start|>", kImStart}};
    return s;
  }
  std::string name_;
  bool with_eos_;
  std::shared_ptr<Log> log_;
  std::vector<uint32_t> original_;
  std::deque<uint32_t> script_;
  int fail_forward_at_ = -1;
  bool fail_encode_ = false;
};

}  // namespace qel::inference::testing
