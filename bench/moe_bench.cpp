// Prefill and decode speed of the mixture-of-experts network on one "qwen3moe" GGUF file.
//
//   moe_bench MODEL.gguf [--threads N] [--prompt P] [--decode D] [--runs R] [--logits FILE]
//
// The harness (what is run and printed) is decoder_bench.hpp; the last line
// is JSON for bench/moe_peers.py.
#include "decoder_bench.hpp"

#include "qel/inference/backend/moe.hpp"

int main(int argc, char** argv) {
  using namespace qel::inference::backend;
  return qel_bench::decoder_bench_main(
      argc, argv, "moe_bench", "moe",
      [](std::shared_ptr<GgufFile> file, ComputePool& pool, std::size_t positions) {
        return MoeModelWeights::from_gguf(std::move(file), {&pool, positions});
      });
}
