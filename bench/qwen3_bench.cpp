// Prefill and decode speed of the dense Qwen3 network on one GGUF file.
//
//   qwen3_bench MODEL.gguf [--threads N] [--prompt P] [--decode D] [--runs R] [--logits FILE]
//
// The harness (what is run and printed) is decoder_bench.hpp; the last line
// is JSON for bench/qwen3_peers.py.
#include "decoder_bench.hpp"

#include "qel/inference/backend/qwen3.hpp"

int main(int argc, char** argv) {
  using namespace qel::inference::backend;
  return qel_bench::decoder_bench_main(
      argc, argv, "qwen3_bench", "qwen3",
      [](std::shared_ptr<GgufFile> file, ComputePool& pool, std::size_t positions) {
        return Qwen3Model::from_gguf(std::move(file), {&pool, positions});
      });
}
