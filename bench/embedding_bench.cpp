// Embeddings per second of the local embedding network on one GGUF file with
// the dense Qwen3 keys (for example bench/qwen3_make_model.py's
// Qwen3-0.6B-shaped file, the shape of Qwen3-Embedding-0.6B).
//
//   embedding_bench MODEL.gguf [--threads N] [--tokens T] [--texts K] [--runs R] [--batch B]
//
// Each text is T token ids drawn from a fixed seed. B texts at a time share a
// pass through the network, each in its own causal window, as the embedding
// model runs the texts of one request (EmbeddingModel::embed_texts); B is by
// default as many texts as one of its passes takes (kEmbedPassPositions / T).
// --batch 1 runs each text alone (the cache emptied, its T ids in one pass),
// as embed does for a single text. Prints the
// best texts per second over R runs of K texts (after a warm-up run), the
// process CPU time per text of the best run (user + system, which a busy
// machine inflates far less than the wall clock), the matrix-matrix kernel set
// and the process's peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "qel/inference/backend/embedding_model.hpp"
#include "qel/inference/backend/gemm.hpp"
#include "qel/inference/backend/kernels.hpp"

using namespace qel::inference::backend;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: embedding_bench MODEL.gguf [--threads N] [--tokens T] [--texts K] [--runs R] [--batch B]\n");
    return 2;
  }
  const std::string path = argv[1];
  unsigned threads = 0;
  std::size_t tokens = 32, texts = 32, runs = 3, batch = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--threads") threads = static_cast<unsigned>(v);
    if (flag == "--tokens") tokens = v;
    if (flag == "--texts") texts = v;
    if (flag == "--runs") runs = v;
    if (flag == "--batch") batch = std::max<std::size_t>(1, v);
  }
  if (batch == 0) batch = std::max<std::size_t>(1, kEmbedPassPositions / std::max<std::size_t>(1, tokens));
  auto file = GgufFile::open(path);
  if (!file) {
    std::fprintf(stderr, "open: %s\n", file.error().c_str());
    return 1;
  }
  ComputePool pool(threads);
  auto model = EmbeddingModelWeights::from_gguf(std::make_shared<GgufFile>(std::move(*file)), &pool);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().c_str());
    return 1;
  }
  std::mt19937 rng(1);
  std::vector<std::vector<std::uint32_t>> ids(texts, std::vector<std::uint32_t>(tokens));
  for (auto& text : ids) {
    for (auto& id : text) id = static_cast<std::uint32_t>(rng() % 151643);
  }
  double best = 0, best_cpu = 0;
  for (std::size_t r = 0; r <= runs; ++r) {
    const auto t = Clock::now();
    const double c0 = cpu_seconds();
    for (std::size_t b = 0; b < texts; b += batch) {
      if (batch == 1) {
        model->clear_kv_cache();
        auto h = model->forward(ids[b], 0);
        if (!h) {
          std::fprintf(stderr, "forward: %s\n", h.error().c_str());
          return 1;
        }
        continue;
      }
      const auto first = ids.begin() + static_cast<std::ptrdiff_t>(b);
      const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(texts, b + batch));
      const std::vector<std::span<const std::uint32_t>> pass(first, last);
      auto h = model->forward_texts(pass);
      if (!h) {
        std::fprintf(stderr, "forward: %s\n", h.error().c_str());
        return 1;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    const double cpu = cpu_seconds() - c0;
    if (r > 0 && static_cast<double>(texts) / s > best) {
      best = static_cast<double>(texts) / s;
      best_cpu = cpu;
    }
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("qel embedding  %s  kernels=%s gemm=%s threads=%u tokens=%zu texts=%zu texts/pass=%zu\n", path.c_str(),
              kernels().name, gemm_kernels_for(kernels()).name, pool.size(), tokens, texts, batch);
  std::printf("  %.1f texts/s   %.1f CPU ms/text   peak RSS %.1f MiB   file %.1f MiB\n", best,
              best_cpu * 1000 / static_cast<double>(texts), static_cast<double>(u.ru_maxrss) / 1024,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  return 0;
}
