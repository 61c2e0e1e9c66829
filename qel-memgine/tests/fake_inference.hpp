#pragma once
// A scripted model for the memory engine tests: it records every request,
// answers generation calls from a script (a failure where the script says so),
// and embeds each text as a fixed unit vector: the one a test set for that
// text, else a basis vector of its own (distinct texts are orthogonal).
#include <cmath>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "../../qel-base/tests/rt_test_util.hpp"
#include "qel/base/rt.hpp"
#include "qel/memgine/inference.hpp"

namespace qel::memgine::testing {

// Tests pick their own vectors among the first 64 dimensions; texts without
// one get the others.
inline constexpr std::size_t kDims = 256;
inline constexpr std::size_t kFirstAutomatic = 64;

// The basis vector e_k.
inline std::vector<float> basis(std::size_t k) {
  std::vector<float> v(kDims, 0.0f);
  v.at(k) = 1.0f;
  return v;
}

// A unit vector whose cosine with e_k is `cosine` (it leans toward e_{k+1}).
inline std::vector<float> at_cosine(std::size_t k, float cosine) {
  std::vector<float> v(kDims, 0.0f);
  v.at(k) = cosine;
  v.at(k + 1) = std::sqrt(1.0f - cosine * cosine);
  return v;
}

class FakeInference final : public MemoryInference {
 public:
  using Answer = std::expected<std::string, std::string>;

  std::vector<ModelPrompt> prompts;  // every generation request, in order
  std::vector<EmbedBatch> batches;   // every embedding request, in order
  std::deque<Answer> answers;        // one per generation call; none left: a failure
  std::deque<std::optional<std::string>> embed_failures;  // per embedding call: failure text, or none
  std::map<std::string, std::vector<float>> vectors;       // fixed vectors by text
  std::optional<std::size_t> vectors_returned;              // answer only this many vectors
  bool yield = false;  // suspend once inside every call, as a real model would

  rt::awaitable<std::expected<std::string, std::string>> generate(ModelPrompt request) override {
    if (yield) co_await pause();
    prompts.push_back(std::move(request));
    if (answers.empty()) co_return std::unexpected(std::string("no scripted answer"));
    Answer a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }

  rt::awaitable<std::expected<std::vector<std::vector<float>>, std::string>> embed(EmbedBatch request) override {
    if (yield) co_await pause();
    batches.push_back(request);
    if (!embed_failures.empty()) {
      std::optional<std::string> failure = std::move(embed_failures.front());
      embed_failures.pop_front();
      if (failure) co_return std::unexpected(std::move(*failure));
    }
    std::vector<std::vector<float>> out;
    for (const std::string& t : request.texts) out.push_back(vector_for(t));
    if (vectors_returned && *vectors_returned < out.size()) out.resize(*vectors_returned);
    co_return out;
  }

  std::vector<float> vector_for(const std::string& text) {
    if (const auto it = vectors.find(text); it != vectors.end()) return it->second;
    if (kFirstAutomatic + assigned_ >= kDims) throw std::length_error("fake model: out of distinct vectors");
    const auto v = basis(kFirstAutomatic + assigned_++);
    vectors.emplace(text, v);
    return v;
  }

  std::vector<std::string> prompt_texts() const {
    std::vector<std::string> out;
    for (const auto& p : prompts) out.push_back(p.prompt);
    return out;
  }

 private:
  static rt::awaitable<void> pause() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
  std::size_t assigned_ = 0;
};

// Runs a coroutine of the engine to its end on this thread.
template <class T>
T run(rt::awaitable<T> work) {
  auto r = rt::testing::block_on_within(std::move(work));
  if (!r) {
    ADD_FAILURE() << "block_on failed: " << r.error().to_string();
    throw std::runtime_error("block_on failed");
  }
  return std::move(*r);
}

}  // namespace qel::memgine::testing
